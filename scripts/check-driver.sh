#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The kernel's own checks on the orvanel driver:
#
#   checkpatch  the kernel's scripts/checkpatch.pl, strict, 80 columns, over
#               every source and header of the driver (drivers/orvanel/*.[ch]
#               and its platform-data header): the core and every binding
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
#   dtbinding   the kernel's own "make dt_binding_check" on the binding,
#               in a scratch copy of the kernel source with the vendor
#               prefix "devkit" added to that copy's vendor-prefixes.yaml:
#               yamllint with the kernel's rules, dt-doc-validate against
#               the meta-schema, and the example compiled and validated
#               against the processed schema; it must print nothing
#   dtvalidate  dt-validate of the guest's board (tests/guest/board.dtso
#               applied to the virt machine's tree, made by guest.sh
#               board) against that processed schema: the virt machine's
#               own nodes as without the board, every node of the board
#               clean except the deliberately wrong test nodes, each
#               failing exactly as the table dtvalidate_expected says
#   coccicheck  the kernel's "make coccicheck MODE=report" with every
#               semantic patch of the tree, over a copy of the whole
#               driver folder (core, every binding, headers) as an
#               external module (M=): nothing reported but what the table
#               coccicheck_accepted names
#
# Usage: scripts/check-driver.sh [CHECK]...
# CHECK is one of checkpatch, sparse, armgcc, binding, dtbinding,
# dtvalidate and coccicheck; with no argument all of them run. Each failing
# check prints its findings and its name; the exit status is non-zero when
# any check failed.
#
# The kernel's part is taken from Debian's linux-source-6.1 tarball into a
# temporary folder, once on each run: checkpatch.pl and its data files,
# the dt-bindings headers, and what "make dt_binding_check" and "make
# coccicheck" need (the top Makefile and Kconfig, scripts/, include/,
# arch/arm's Makefile and headers, Documentation/devicetree/bindings;
# about 100 MB). 6.1 and not 6.12: Debian 12's dt-schema is 2022.08, and
# 6.12's binding check requires dt-schema 2023.9 or later, while 6.1's
# takes 2022.3 and later. coccicheck takes the semantic patches of the
# same tree.
#
# dt_binding_check builds the kernel's own dtc (flex and bison) and runs
# dt-schema's tools (dt-schema), yamllint (yamllint); dtvalidate makes the
# board with guest.sh (qemu-system-arm, fdtoverlay, fdtget, fdtput);
# coccicheck runs spatch (coccinelle) and git.
#
# Environment: LINUX_SOURCE_TARBALL (default
# /usr/src/linux-source-6.1.tar.xz), CROSS_COMPILE (default
# arm-linux-gnueabihf-), SPARSE (default sparse), HOST_CC (default gcc),
# DTC (default dtc), JOBS (parallel jobs of the kernel's make and spatch,
# default: the CPUs of this process's affinity mask).
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
driver=$top/drivers/orvanel
standin=$top/tests/kernel/include

tarball=${LINUX_SOURCE_TARBALL:-/usr/src/linux-source-6.1.tar.xz}
jobs=${JOBS:-$(nproc)}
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

# Prints a check's name as a heading, runs it, records a failure; the
# closing line gives the time it took.
run_check() {
	local name=$1 start=$SECONDS
	shift
	echo "== $name"
	if "$@"; then
		echo "== $name: clean ($((SECONDS - start)) s)"
	else
		echo "== $name: FAILED ($((SECONDS - start)) s)"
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

# The scratch kernel tree: the parts of the kernel source that the checks
# use, taken from the tarball once per run. The kernel's own make targets
# run in it with ARCH=arm, the driver's architecture.
ktree=$work/linux-source-6.1
ktree_ready=

kernel_tree() {
	local top_dir=linux-source-6.1
	[ -n "$ktree_ready" ] && return 0
	if [ ! -f "$tarball" ]; then
		echo "missing $tarball (Debian package linux-source-6.1)"
		return 1
	fi
	tar -C "$work" -I 'xz -T0' -xf "$tarball" \
		"$top_dir/Makefile" "$top_dir/Kconfig" "$top_dir/.cocciconfig" \
		"$top_dir/scripts" "$top_dir/include" \
		"$top_dir/arch/arm/Makefile" "$top_dir/arch/arm/include" \
		"$top_dir/Documentation/devicetree/bindings" || {
		echo "cannot extract the kernel tree from $tarball"
		return 1
	}
	ktree_ready=1
}

check_checkpatch() {
	local ignore
	kernel_tree || return 1
	ignore=$(IFS=,; echo "${checkpatch_ignore[*]}")
	# Run from the top so the findings name the files by their paths in
	# the repository.
	(cd "$top" && quiet_checkpatch perl "$ktree/scripts/checkpatch.pl" \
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
	kernel_tree || return 1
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
				-I "$ktree/include" \
				-o "$src.pp.dts" "$src.dts" &&
			quiet "$dtc" -@ -I dts -O dtb -o "$src.dtb" "$src.pp.dts" || {
				echo "(example $i of ${yaml#"$top"/})"
				ok=1
			}
		done
	done
	return $ok
}

bindings_dir=Documentation/devicetree/bindings

# Adds the vendor prefix "devkit" to the scratch tree's
# vendor-prefixes.yaml, in its sorted place.
add_vendor_prefix() {
	local file=$ktree/$bindings_dir/vendor-prefixes.yaml
	if grep -q '^  "\^devkit,' "$file"; then
		echo "the kernel's vendor-prefixes.yaml has devkit already"
		return 1
	fi
	awk '
		!done && match($0, /^  "\^[a-z0-9-]+,\.\*":$/) {
			# "  \"^" (4 characters), the name, ",.*\":" (5)
			if (substr($0, 5, RLENGTH - 9) > "devkit") {
				print "  \"^devkit,.*\":"
				print "    description: devkit"
				done = 1
			}
		}
		{ print }' "$file" > "$file.new" && mv "$file.new" "$file"
	grep -q '^  "\^devkit,\.\*":$' "$file" || {
		echo "cannot add the vendor prefix devkit to vendor-prefixes.yaml"
		return 1
	}
}

# Prints where binding $1 belongs in the bindings folder, from its $id.
binding_place() {
	sed -n 's|^\$id: http://devicetree.org/schemas/\(.*\)#$|\1|p' "$1"
}

# Runs "make dt_binding_check" once per run, for each binding in turn,
# with the bindings and the vendor prefix added to the scratch tree; keeps
# its output in $schema_log and its status in schema_status. It also
# makes the processed schema of every binding of the tree, for
# dtvalidate.
schema_log=$work/dt_binding_check.log
schema_status=
make_schema() {
	local yaml place tool
	[ -n "$schema_status" ] && return "$schema_status"
	schema_status=1
	: > "$schema_log"
	for tool in dt-doc-validate dt-mk-schema dt-validate; do
		command -v $tool >/dev/null || {
			echo "missing $tool (Debian package dt-schema)" >> "$schema_log"
			return 1
		}
	done
	command -v yamllint >/dev/null || {
		echo "missing yamllint (Debian package yamllint)" >> "$schema_log"
		return 1
	}
	{ kernel_tree && add_vendor_prefix; } >> "$schema_log" || return 1
	for yaml in "${bindings[@]}"; do
		place=$(binding_place "$yaml")
		if [ -z "$place" ]; then
			echo "${yaml#"$top"/}: no \$id" >> "$schema_log"
			return 1
		fi
		mkdir -p "$(dirname "$ktree/$bindings_dir/$place")"
		cp "$yaml" "$ktree/$bindings_dir/$place"
	done
	for yaml in "${bindings[@]}"; do
		place=$(binding_place "$yaml")
		# Silent (-s): all that is printed is a warning or an
		# error. The status is 0 also when the binding or its example
		# does not pass the schema, so the output is what counts.
		(cd "$ktree" && make -s ARCH=arm -j"$jobs" dt_binding_check \
			DT_SCHEMA_FILES="$place") >> "$schema_log" 2>&1 ||
			return 1
		if [ ! -f "$ktree/$bindings_dir/${place%.yaml}.example.dtb" ]; then
			echo "${yaml#"$top"/}: no example was checked" >> "$schema_log"
			return 1
		fi
	done
	schema_status=0
}

check_dtbinding() {
	make_schema
	if [ -s "$schema_log" ]; then
		cat "$schema_log"
		return 1
	fi
	return "$schema_status"
}

# The guest board's findings that are meant: each deliberately wrong node
# of tests/guest/board.dtso (the one after a comment "deliberately
# wrong: ..."), with every message dt-validate prints for it, or for a
# node below it, exactly. dt-validate names each finding by the node
# whose schema failed; a property of the endpoint is a finding of the
# sensor's node, which holds the port.
dtvalidate_expected=(
	# An endpoint on a CSI-2 bus (bus-type 4): the sensor has only its
	# parallel output.
	"/orvanel-i2c-csi2/camera@30|port:endpoint:bus-type:0:0: 5 was expected"
	"/orvanel-i2c-csi2/camera@30|Unevaluated properties are not allowed ('port' was unexpected)"
	# No input clock: the sensor cannot run without one.
	"/orvanel-i2c-noclock/camera@30|'clocks' is a required property"
	# Smallest frame sizes above the full frame: no size would be left.
	"/orvanel-i2c-wide/camera@30|devkit,min-width:0:0: 800 is greater than the maximum of 640"
	"/orvanel-i2c-wide/camera@30|Unevaluated properties are not allowed ('devkit,min-width' was unexpected)"
	"/orvanel-i2c-tall/camera@30|devkit,min-height:0:0: 600 is greater than the maximum of 480"
	"/orvanel-i2c-tall/camera@30|Unevaluated properties are not allowed ('devkit,min-height' was unexpected)"
	# Polarities other than the sensor's own: hsync and vsync active
	# high, data sampled on the rising edge of the pixel clock.
	"/orvanel-i2c-hsync/camera@30|port:endpoint:hsync-active:0:0: 1 was expected"
	"/orvanel-i2c-hsync/camera@30|Unevaluated properties are not allowed ('port' was unexpected)"
	"/orvanel-i2c-vsync/camera@30|port:endpoint:vsync-active:0:0: 1 was expected"
	"/orvanel-i2c-vsync/camera@30|Unevaluated properties are not allowed ('port' was unexpected)"
	"/orvanel-i2c-pclk/camera@30|port:endpoint:pclk-sample:0:0: 1 was expected"
	"/orvanel-i2c-pclk/camera@30|Unevaluated properties are not allowed ('port' was unexpected)"
)

# Reads dt-validate -M's output on standard input (the tree file named
# $1) and prints one line a node ("N<tab>path"), one a finding, placed on
# its node ("F<tab>path<tab>message"), one a finding that cannot be placed
# ("U<tab>node name<tab>message") and one for anything else dt-validate
# said ("O<tab>line"). A node's findings are printed before the line that
# names its full path and the schemas it matched; a finding's
# continuation lines are joined to it; the line naming the schema file is
# left out.
dt_findings() {
	awk -v file="$1" '
		function flush() {
			if (msg != "") {
				n++
				pend[n] = msg
				pname[n] = name
			}
			msg = ""
		}
		function unplaced(i) {
			for (i = 1; i <= n; i++)
				print "U\t" pname[i] "\t" pend[i]
			n = 0
		}
		BEGIN { prefix = file ": " }
		/: matched on schema\(s\)$/ && index($0, prefix) == 1 {
			flush()
			path = substr($0, length(prefix) + 1)
			sub(/: matched on schema\(s\)$/, "", path)
			base = path
			if (base != "/")
				sub(/.*\//, "", base)
			for (i = 1; i <= n; i++) {
				if (pname[i] == base)
					print "F\t" path "\t" pend[i]
				else
					print "U\t" pname[i] "\t" pend[i]
			}
			n = 0
			print "N\t" path
			listing = 1
			next
		}
		/^\t/ {
			if (listing)
				next
			if ($0 ~ /^\tFrom schema: /) {
				flush()
				next
			}
			line = $0
			sub(/^\t+/, "", line)
			if (msg != "")
				msg = msg " " line
			next
		}
		index($0, prefix) == 1 {
			flush()
			listing = 0
			rest = substr($0, length(prefix) + 1)
			name = substr(rest, 1, index(rest, ": ") - 1)
			msg = substr(rest, index(rest, ": ") + 2)
			next
		}
		{
			flush()
			listing = 0
			print "O\t" $0
		}
		END { flush(); unplaced() }'
}

# Prints the path of each node of overlay $1 that a comment "deliberately
# wrong: ..." comes before, as a path of the tree it is applied to.
marked_nodes() {
	awk '
		/deliberately wrong:/ { mark = 1 }
		/^[ \t]*&\{\/\}[ \t]*\{/ { stack[++depth] = ""; next }
		/^[ \t]*&[A-Za-z0-9_]+[ \t]*\{/ {
			ref = $0
			sub(/^[ \t]*/, "", ref)
			sub(/[ \t]*\{.*/, "", ref)
			stack[++depth] = ref
			next
		}
		/\{[ \t]*$/ && !/^[ \t]*(\/\*|\*)/ {
			node = $0
			sub(/[ \t]*\{[ \t]*$/, "", node)
			sub(/^[ \t]*/, "", node)
			sub(/^[A-Za-z_][A-Za-z0-9_]*:[ \t]*/, "", node)
			depth++
			stack[depth] = stack[depth - 1] "/" node
			if (mark)
				print stack[depth]
			mark = 0
			next
		}
		/^[ \t]*\};/ { depth--; mark = 0 }' "$1"
}

check_dtvalidate() {
	local board=$work/board schema entry ok=0 marked m p found
	make_schema || {
		cat "$schema_log"
		echo "no processed schema: dt_binding_check failed"
		return 1
	}
	schema=$ktree/$bindings_dir/processed-schema.json
	mkdir -p "$board"
	quiet "$top/tests/guest/guest.sh" board "$board" "$top" || {
		echo "cannot make the guest's board (guest.sh board)"
		return 1
	}
	# dt-validate exits with 0 also when nodes fail: its findings are
	# judged from its output. The virt machine's own tree alone is the
	# reference for its nodes, whose names and properties are qemu's.
	dt-validate -M -s "$schema" "$board/virt.dtb" 2>&1 |
		dt_findings "$board/virt.dtb" > "$board/virt.found"
	dt-validate -M -s "$schema" "$board/board.dtb" 2>&1 |
		dt_findings "$board/board.dtb" > "$board/board.found"
	# Anything that is not a node or a placed finding is wrong.
	if grep -h -v -e $'^N\t' -e $'^F\t' "$board/virt.found" "$board/board.found" |
		sed -e $'s/^U\t\\([^\t]*\\)\t/finding of no known node, named \\1: /' \
		    -e $'s/^O\t/dt-validate: /' | grep .; then
		ok=1
	fi
	grep $'^N\t' "$board/virt.found" | cut -f2 | LC_ALL=C sort > "$board/virt.nodes"
	grep $'^N\t' "$board/board.found" | cut -f2 | LC_ALL=C sort > "$board/board.nodes"
	if ! grep -qx '/orvanel-i2c-24/camera@30' "$board/board.nodes"; then
		echo "dt-validate did not check the board's sensor"
		ok=1
	fi
	# The board changes no finding of the virt machine's own nodes.
	awk -F '\t' 'NR == FNR { virt[$0] = 1; next }
		$1 == "F" && ($2 in virt) { print $2 "\t" $3 }' \
		"$board/virt.nodes" "$board/board.found" | LC_ALL=C sort > "$board/virt.after"
	awk -F '\t' '$1 == "F" { print $2 "\t" $3 }' "$board/virt.found" |
		LC_ALL=C sort > "$board/virt.before"
	if ! cmp -s "$board/virt.before" "$board/virt.after"; then
		echo "the board changes the findings of the virt machine's nodes:"
		LC_ALL=C comm -3 "$board/virt.before" "$board/virt.after" |
			sed -e 's/^\t/  new: /' -e 's/^\([^ ]\)/  gone: \1/'
		ok=1
	fi
	# The board's own nodes fail exactly as the table says.
	awk -F '\t' 'NR == FNR { virt[$0] = 1; next }
		$1 == "F" && !($2 in virt) { print $2 "\t" $3 }' \
		"$board/virt.nodes" "$board/board.found" | LC_ALL=C sort > "$board/board.got"
	for entry in "${dtvalidate_expected[@]}"; do
		printf '%s\t%s\n' "${entry%%|*}" "${entry#*|}"
	done | LC_ALL=C sort > "$board/board.expected"
	if ! cmp -s "$board/board.expected" "$board/board.got"; then
		echo "the board's nodes do not fail as expected:"
		LC_ALL=C comm -3 "$board/board.expected" "$board/board.got" |
			sed -e 's/^\t/  unexpected: /' -e 's/^\([^ ]\)/  missing: \1/'
		ok=1
	fi
	# The table names exactly the nodes that the board marks as wrong.
	marked=$(marked_nodes "$top/tests/guest/board.dtso")
	for m in $marked; do
		found=
		while IFS= read -r p; do
			case $p in "$m"|"$m"/*) found=1 ;; esac
		done < <(cut -f1 "$board/board.expected")
		[ -n "$found" ] || {
			echo "deliberately wrong node $m has no expected finding"
			ok=1
		}
	done
	while IFS= read -r p; do
		found=
		for m in $marked; do
			case $p in "$m"|"$m"/*) found=1 ;; esac
		done
		[ -n "$found" ] || {
			echo "$p is expected to fail but not marked deliberately wrong in board.dtso"
			ok=1
		}
	done < <(cut -f1 "$board/board.expected" | uniq)
	return $ok
}

# What coccicheck may report: file and message (without the line), each
# with the reason.
coccicheck_accepted=(
	# The Linux 3.0 binding names its module as the owner of its
	# i2c_driver, as the 3.0 kernel's own sensor drivers do; that binding
	# is kept exactly as it runs on 3.0.
	"drivers/orvanel/orvanel_linux30.c|No need to set .owner here. The core will do it."
)

check_coccicheck() {
	local spatch out status findings accepted
	spatch=$(command -v spatch) || {
		echo "missing spatch (Debian package coccinelle)"
		return 1
	}
	kernel_tree || return 1
	# The whole driver folder as an external module, so that every
	# binding and header is covered.
	rm -rf "$work/orvanel"
	cp -r "$driver" "$work/orvanel"
	# The kernel's .cocciconfig has spatch pick the files to read with
	# git grep: the copy is made a git work tree with every file added.
	if ! git -C "$work/orvanel" init -q ||
		! git -C "$work/orvanel" add -A; then
		echo "cannot make the driver's copy a git work tree"
		return 1
	fi
	out=$(cd "$ktree" && make -s ARCH=arm coccicheck MODE=report \
		M="$work/orvanel" J="$jobs" 2>&1)
	status=$?
	# What coccicheck says around the findings: its banner, each spatch
	# command, "N files match", and spatch's remarks on the semantic
	# patches themselves. Every other line is a finding.
	findings=$(printf '%s\n' "$out" | grep -v \
		-e '^$' \
		-e '^Please check for false positives in the output before submitting a patch\.$' \
		-e '^When using "patch" mode, carefully review the patch before submitting it\.$' \
		-e "^$spatch " \
		-e '^[0-9][0-9]* files\{0,1\} match$' \
		-e '^warning: line [0-9][0-9]*: should [A-Za-z0-9_]* be a metavariable?$' |
		sed "s|$work/orvanel/|drivers/orvanel/|g")
	accepted=$(for entry in "${coccicheck_accepted[@]}"; do
		printf '%s\n' "$entry"
	done)
	if [ -n "$findings" ] && [ -n "$accepted" ]; then
		findings=$(printf '%s\n' "$findings" | awk -v accepted="$accepted" '
			BEGIN {
				n = split(accepted, a, "\n")
				for (i = 1; i <= n; i++)
					ok[a[i]] = 1
			}
			{
				key = $0
				sub(/:[0-9][0-9:-]*: /, "|", key)
				if (!(key in ok))
					print
			}')
	fi
	if [ -n "$findings" ]; then
		printf '%s\n' "$findings"
	fi
	[ $status -eq 0 ] && [ -z "$findings" ]
}

all_checks=(checkpatch sparse armgcc binding dtbinding dtvalidate coccicheck)
checks=("$@")
if [ ${#checks[@]} -eq 0 ]; then
	checks=("${all_checks[@]}")
fi
for check in "${checks[@]}"; do
	case " ${all_checks[*]} " in
	*" $check "*) ;;
	*) echo "unknown check: $check (one of: ${all_checks[*]})" >&2
	   exit 2 ;;
	esac
done
for check in "${checks[@]}"; do
	run_check "$check" "check_$check"
done

if [ ${#failed[@]} -gt 0 ]; then
	echo "driver checks failed: ${failed[*]}"
	exit 1
fi
echo "driver checks clean: ${checks[*]}"
