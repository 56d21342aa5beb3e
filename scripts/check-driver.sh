#!/usr/bin/env bash
# The kernel's own checks on the orvanel driver:
#
#   checkpatch  the kernel's scripts/checkpatch.pl, strict, 80 columns, over
#               the driver's sources (core and both bindings), its internal
#               header and its platform-data header
#   sparse      the semantic checker over the Linux 3.0 module (core and
#               3.0 binding), built against the host stand-in for the
#               kernel with the kernel's defines, for the host's type sizes
#               and for ARM's
#   armgcc      the same sources compiled by the ARMv7 cross compiler in
#               the 3.0 kernel's dialect with kernel-like warnings, as errors
#   binding     the device tree binding's examples, wrapped as the
#               kernel's binding check wraps them (a plugin, so that
#               references to the board's nodes stay open), preprocessed
#               with the kernel's dt-bindings headers and compiled by dtc,
#               which must print nothing
#
# Usage: scripts/check-driver.sh [checkpatch|sparse|armgcc|binding]...
# With no argument all four run. Each failing check prints its findings and
# its name; the exit status is non-zero when any check failed.
#
# checkpatch.pl and the two data files it reads, and the dt-bindings
# headers, are taken from Debian's linux-source-6.1 tarball into a
# temporary folder on each run.
#
# Environment: LINUX_SOURCE_TARBALL (default
# /usr/src/linux-source-6.1.tar.xz), CROSS_COMPILE (default
# arm-linux-gnueabihf-), SPARSE (default sparse), HOST_CC (default gcc),
# DTC (default dtc).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
driver=$top/drivers/orvanel
standin=$top/tests/kernel/include

tarball=${LINUX_SOURCE_TARBALL:-/usr/src/linux-source-6.1.tar.xz}
cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}
sparse=${SPARSE:-sparse}
host_cc=${HOST_CC:-gcc}
dtc=${DTC:-dtc}

work=$(mktemp -d "${TMPDIR:-/tmp}/check-driver.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT

# Rules of today's checkpatch that a driver for Linux 3.0 cannot follow.
checkpatch_ignore=(
	# __devinit/__devexit/__devexit_p were removed in 3.8; in 3.0 they
	# place probe and remove in the hot-plug sections.
	HOTPLUG_SECTION
)

# sparse and the ARM compile take the Linux 3.0 module's sources (the core
# and its 3.0 binding) against the stand-in; the 6.1 binding is checked by
# the real 6.1 kernel build (tests/guest). checkpatch reads every file.
c_sources=("$driver"/orvanel_core.c "$driver"/orvanel_linux30.c)
all_sources=("$driver"/*.[ch] "$driver"/include/media/*.h)
bindings=("$driver"/*.yaml)

failed=()

# Prints a check's name as a heading, runs it, records a failure.
run_check() {
	local name=$1
	shift
	echo "== $name"
	if "$@"; then
		echo "== $name: clean"
	else
		echo "== $name: FAILED"
		failed+=("$name")
	fi
}

# Runs a command that must succeed and print nothing; shows its output and
# returns non-zero otherwise.
quiet() {
	local out status
	out=$("$@" 2>&1)
	status=$?
	if [ -n "$out" ]; then
		printf '%s\n' "$out"
	fi
	[ $status -eq 0 ] && [ -z "$out" ]
}

# The installed user-space kernel headers (public ABI) that the stand-in's
# <linux/videodev2.h> reaches; the stand-in's build exposes the same list.
uapi_headers=(linux/videodev2.h linux/v4l2-common.h linux/v4l2-controls.h
	      linux/const.h)

# The system include folders of compiler $1, in its search order.
system_dirs_of() {
	echo | "$1" -xc -E -v - 2>&1 |
		sed -n '/^#include <...> search starts here:/,/^End of search list./p' |
		sed -n 's/^ //p'
}

# Kernel-mode include setup for compiler $1, as the stand-in's build does
# it, written to the array kernel_includes: no system header at all, the
# stand-in's kernel headers, the driver's board header, then only the
# user-space V4L2 headers, each linked into a folder made for this run,
# and the stand-in's records those headers expect.
kernel_includes_for() {
	local cc=$1 tag=$2 exposed=$work/uapi-$2 header dir found
	mkdir -p "$exposed/linux"
	for header in "${uapi_headers[@]}"; do
		found=
		for dir in $(system_dirs_of "$cc") /usr/include; do
			if [ -f "$dir/$header" ]; then
				found=$dir/$header
				break
			fi
		done
		if [ -z "$found" ]; then
			echo "no installed $header for $cc (Debian package linux-libc-dev)"
			return 1
		fi
		ln -sfn "$found" "$exposed/$header"
	done
	kernel_includes=(
		-nostdinc
		-I "$standin"
		-I "$driver/include"
		# The two folders hold different names, so their order does
		# not matter to the compiler. sparse (0.6.4) needs the
		# stand-in's first: otherwise, inside the V4L2 header it
		# reached by #include_next, it takes <sys/time.h> from the
		# system despite -nostdinc.
		-idirafter "$top/tests/kernel/uapi"
		-idirafter "$exposed"
	)
}

check_checkpatch() {
	local scripts=linux-source-6.1/scripts ignore
	if [ ! -f "$tarball" ]; then
		echo "missing $tarball (Debian package linux-source-6.1)"
		return 1
	fi
	tar -C "$work" -I 'xz -T0' -xf "$tarball" \
		"$scripts/checkpatch.pl" "$scripts/spelling.txt" \
		"$scripts/const_structs.checkpatch" || {
		echo "cannot extract checkpatch.pl from $tarball"
		return 1
	}
	ignore=$(IFS=,; echo "${checkpatch_ignore[*]}")
	# Run from the top so the findings name the files by their paths in
	# the repository.
	(cd "$top" && quiet_checkpatch perl "$work/$scripts/checkpatch.pl" \
		--no-tree --terse --show-types --strict \
		--max-line-length=80 --ignore "$ignore" --file \
		"${all_sources[@]#"$top"/}")
}

# checkpatch prints a "total:" line per file even when it is clean; only
# the finding lines count.
quiet_checkpatch() {
	local out status findings
	out=$("$@" 2>&1)
	status=$?
	findings=$(printf '%s\n' "$out" | grep -v '^total: 0 errors, 0 warnings, 0 checks,' | grep -v '^$')
	if [ -n "$findings" ]; then
		printf '%s\n' "$findings"
	fi
	[ $status -eq 0 ] && [ -z "$findings" ]
}

check_sparse() {
	local src kernel_includes ok=0 target arch
	command -v "$sparse" >/dev/null || {
		echo "missing $sparse (Debian package sparse)"
		return 1
	}
	kernel_includes_for "$host_cc" host || return 1
	# Once with the host's type sizes, as the stand-in build sees the
	# driver, and once with ARM's (32-bit long and pointers), where the
	# module runs.
	for target in host arm; do
		arch=()
		[ $target = arm ] && arch=(--arch=arm)
		for src in "${c_sources[@]}"; do
			# The kernel's own sparse flags (CHECKFLAGS) with
			# endianness checks on, in the kernel's C dialect.
			quiet "$sparse" "${arch[@]}" -std=gnu89 \
				-D__KERNEL__ -D__CHECK_ENDIAN__ -funsigned-char \
				-D__linux__ -Dlinux -D__STDC__ -Dunix -D__unix__ \
				-Wbitwise -Wno-return-void -Wshadow \
				-Wcast-truncate -Wundef -Wdecl \
				-Wptr-subtraction-blows \
				"${kernel_includes[@]}" "$src" || {
				echo "(sparse for $target: $src)"
				ok=1
			}
		done
	done
	return $ok
}

check_armgcc() {
	local cc=${cross}gcc src kernel_includes ok=0
	command -v "$cc" >/dev/null || {
		echo "missing $cc (Debian package gcc-arm-linux-gnueabihf)"
		return 1
	}
	kernel_includes_for "$cc" arm || return 1
	for src in "${c_sources[@]}"; do
		# The 3.0 kernel's dialect and warnings, with its ARMv7 code
		# generation flags (ARM mode, AAPCS, no floating point).
		quiet "$cc" -std=gnu89 -D__KERNEL__ -DMODULE -funsigned-char \
			-Wall -Wundef -Wstrict-prototypes \
			-Wdeclaration-after-statement \
			-Werror=implicit-function-declaration \
			-fno-strict-aliasing -fno-common -Werror \
			-O2 -marm -march=armv7-a -mabi=aapcs-linux \
			-mfloat-abi=soft -fno-pic -Uarm \
			"${kernel_includes[@]}" \
			-c "$src" -o "$work/$(basename "$src" .c).o" || ok=1
	done
	return $ok
}

# Writes each example of binding $1 to $2-N.dts as a source of its own:
# a plugin (references to the board's other nodes stay open), its
# #include lines, then the example inside a node of the root.
binding_examples() {
	awk -v out="$2" '
		function flush() {
			if (!n) return
			f = out "-" n ".dts"
			printf "/dts-v1/;\n/plugin/;\n%s/ {\n\texample-%d {\n%s\t};\n};\n", incl, n, code > f
			close(f)
		}
		/^examples:/ { on = 1; next }
		on && /^  - \|/ { flush(); n++; incl = ""; code = ""; next }
		on && /^(\.\.\.|[^ ])/ { on = 0 }
		on && n {
			sub(/^    /, "")
			if ($0 ~ /^#include/) incl = incl $0 "\n"
			else code = code "\t\t" $0 "\n"
		}
		END { flush(); print n + 0 }' "$1"
}

check_binding() {
	local yaml src ok=0 n i
	command -v "$dtc" >/dev/null || {
		echo "missing $dtc (Debian package device-tree-compiler)"
		return 1
	}
	if [ ! -f "$tarball" ]; then
		echo "missing $tarball (Debian package linux-source-6.1)"
		return 1
	fi
	tar -C "$work" -I 'xz -T0' -xf "$tarball" \
		linux-source-6.1/include/dt-bindings || {
		echo "cannot extract the dt-bindings headers from $tarball"
		return 1
	}
	for yaml in "${bindings[@]}"; do
		n=$(binding_examples "$yaml" "$work/example")
		if [ "$n" -eq 0 ]; then
			echo "${yaml#"$top"/}: no example"
			ok=1
		fi
		for ((i = 1; i <= n; i++)); do
			src=$work/example-$i
			# The kernel's preprocessing of device tree sources.
			quiet "$host_cc" -E -nostdinc -undef -D__DTS__ \
				-x assembler-with-cpp -P \
				-I "$work/linux-source-6.1/include" \
				-o "$src.pp.dts" "$src.dts" &&
			quiet "$dtc" -@ -I dts -O dtb -o "$src.dtb" "$src.pp.dts" || {
				echo "(example $i of ${yaml#"$top"/})"
				ok=1
			}
		done
	done
	return $ok
}

checks=("$@")
if [ ${#checks[@]} -eq 0 ]; then
	checks=(checkpatch sparse armgcc binding)
fi
for check in "${checks[@]}"; do
	case $check in
	checkpatch|sparse|armgcc|binding) run_check "$check" "check_$check" ;;
	*) echo "unknown check: $check (checkpatch, sparse, armgcc or binding)" >&2
	   exit 2 ;;
	esac
done

if [ ${#failed[@]} -gt 0 ]; then
	echo "driver checks failed: ${failed[*]}"
	exit 1
fi
echo "driver checks clean: ${checks[*]}"
