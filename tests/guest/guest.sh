#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The orvanel driver on a real Linux 6.1 or 6.12 ARMv7 kernel: Debian's own
# armmp kernel packages, the module built against their headers, booted
# under qemu-system-arm with an initramfs made here.
#
#   guest.sh fetch DIR SERIES
#       SERIES is 6.1 or 6.12. Picks the newest release of the series for
#       which apt has the armmp image and headers (armhf), their -common
#       and the release's linux-kbuild (the host's and the armhf one) of
#       the same version, downloads them with busybox-static:armhf and
#       v4l-utils:armhf with its libraries into DIR/debs (kept: a rerun
#       downloads only what is missing), unpacks them into DIR/root, the
#       armhf kbuild into DIR/kbuild-armhf (never installed on this
#       machine), and writes DIR/kernel.env. Debian 12 carries both
#       series: 6.1 (linux-image-6.1.0-N-armmp, linux-kbuild-6.1) in
#       bookworm and its security updates, 6.12
#       (linux-image-6.12.N+deb12-armmp, linux-kbuild-6.12.N+deb12, built
#       for Debian 12 with its gcc 12) in bookworm-security.
#   guest.sh modules DIR TOP
#       Builds orvanel.ko (drivers/orvanel of the tree TOP) and the test
#       module orvanel_guest.ko (tests/guest/module) against the unpacked
#       headers, ARCH=arm, W=1, sparse on every source (C=1), warnings and
#       sparse's findings as errors, modpost checking every import against
#       the headers' Module.symvers.
#   guest.sh board DIR TOP
#       Makes DIR/board.dtb: the virt machine's own device tree as qemu
#       makes it for the run (-machine dumpdtb=), its PL061 GPIO controller
#       labelled "gpio", with the camera board of tests/guest/board.dtso
#       applied by fdtoverlay.
#   guest.sh initramfs DIR TOP TEST_PROGRAM
#       Makes DIR/initramfs.cpio.gz: busybox, the media modules the two
#       modules need (from the image package) and the two modules under
#       lib/modules with their modules.dep and modules.alias (depmod), so
#       that modprobe loads them by name or alias, v4l2-compliance with the
#       shared libraries it needs, the test program and tests/guest/init.
#   guest.sh run DIR
#       Boots the image with the initramfs and board.dtb in
#       qemu-system-arm -M virt (TCG, 2 CPUs, 512 MiB, console on the
#       serial line) and passes when the guest reports success; prints the
#       guest's console on failure.
#
# Environment: CROSS_COMPILE (default arm-linux-gnueabihf-), QEMU (default
# qemu-system-arm), GUEST_TIMEOUT (seconds, default 600), ORVANEL_KO (for
# initramfs: a prebuilt orvanel.ko, e.g. the one DKMS built, to boot
# instead of DIR/orvanel/orvanel.ko).
set -euo pipefail

cross=${CROSS_COMPILE:-arm-linux-gnueabihf-}
qemu=${QEMU:-qemu-system-arm}
# The machine, the same for the device tree dump and the run.
machine=(-M virt -accel tcg -cpu cortex-a15 -smp 2 -m 512)

die() {
	echo "guest.sh: $*" >&2
	exit 1
}

# The user space of the guest besides busybox: v4l2-compliance and the
# packages its libraries come from.
userspace_pkgs=(v4l-utils libv4l-0 libv4lconvert0 libv4l2rds0 libjpeg62-turbo
		libc6 libgcc-s1 libstdc++6 libudev1)

# Prints, for each package (name[:arch][=version]) given, the file name
# under which apt-get download stores it, name_version_arch.deb with the
# epoch's colon written %3a, one a line in the order given. One apt-cache
# call: each is slow on a machine with many package lists.
deb_names() {
	local names pkg i=0
	mapfile -t names < <(apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
		function out() {
			if (p != "") { gsub(/:/, "%3a", v); print p "_" v "_" a ".deb" }
			p = ""
		}
		/^Package:/ { p = $2 }
		/^Version:/ { v = $2 }
		/^Architecture:/ { a = $2 }
		/^$/ { out() }
		END { out() }')
	[ ${#names[@]} -eq $# ] || die "apt knows only ${#names[@]} of the packages $*"
	for pkg in "$@"; do
		pkg=${pkg%%=*}
		[ "${names[$i]%%_*}" = "${pkg%%:*}" ] || die "apt-cache answered ${names[$i]} for $pkg"
		echo "${names[$i]}"
		i=$((i + 1))
	done
}

# The releases of series $1 that apt has an armmp image of, newest first
# ("6.1.0-44-armmp", "6.12.124+deb12-armmp").
releases() {
	local pattern
	case $1 in
	6.1)	pattern='6\.1\.0-[0-9]*-armmp' ;;
	6.12)	pattern='6\.12\.[0-9]*+deb12-armmp' ;;
	*)	die "no Linux series $1 (6.1 or 6.12)" ;;
	esac
	apt-cache pkgnames "linux-image-$1" 2>/dev/null |
		sed -n "s/^linux-image-\($pattern\)\$/\1/p" | sort -rV
}

# The linux-kbuild package of release $2 of series $1: one for the whole
# 6.1 series, one per release of 6.12.
kbuild_package() {
	case $1 in
	6.1)	echo linux-kbuild-6.1 ;;
	*)	echo "linux-kbuild-${2%-armmp}" ;;
	esac
}

fetch() {
	local dir=$1 series=$2 release version= image headers common kbuild line
	mkdir -p "$dir/debs"
	# Newest release first; the first for which the image's newest version
	# is also one of the headers, of their -common and of the kbuild.
	for release in $(releases "$series"); do
		image=linux-image-$release:armhf
		headers=linux-headers-$release:armhf
		common=linux-headers-${release%-armmp}-common
		kbuild=$(kbuild_package "$series" "$release")
		# "package version" lines, every version apt knows.
		mapfile -t line < <(apt-cache madison "$image" "$headers" "$common" \
			"$kbuild" 2>/dev/null |
			awk -F'|' '{ gsub(/ /, ""); print $1, $2 }' | sort -u)
		version=$(printf '%s\n' "${line[@]}" | awk -v p="$image" '$1 == p { print $2 }' |
			sort -rV | head -n 1)
		[ -n "$version" ] || continue
		for pkg in "$headers" "$common" "$kbuild"; do
			printf '%s\n' "${line[@]}" | grep -qxF "$pkg $version" || version=
		done
		[ -n "$version" ] && break
	done
	[ -n "$version" ] || die "no $series armmp release with image, headers, common and kbuild of one version (run apt-get update; armhf must be a dpkg architecture)"
	echo "guest.sh: Linux $release, packages $version"

	local pkgs=("$image=$version" "$headers=$version" "$common=$version"
		    "$kbuild=$version" "$kbuild:armhf=$version"
		    busybox-static:armhf) pkg debs deb
	for pkg in "${userspace_pkgs[@]}"; do
		pkgs+=("$pkg:armhf")
	done
	mapfile -t debs < <(deb_names "${pkgs[@]}")
	[ ${#debs[@]} -eq ${#pkgs[@]} ] || exit 1
	# Download only what the cache lacks.
	local want=() i
	for i in "${!pkgs[@]}"; do
		[ -f "$dir/debs/${debs[$i]}" ] || want+=("${pkgs[$i]}")
	done
	if [ ${#want[@]} -gt 0 ]; then
		(cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${want[@]}")
	fi

	rm -rf "$dir/root" "$dir/kbuild-armhf"
	mkdir -p "$dir/root"
	for deb in "${debs[@]}"; do
		case $deb in
		"${kbuild}_"*_armhf.deb)
			dpkg-deb -x "$dir/debs/$deb" "$dir/kbuild-armhf" ;;
		*)	dpkg-deb -x "$dir/debs/$deb" "$dir/root" ;;
		esac
	done

	local root
	root=$(cd "$dir/root" && pwd)
	# The headers' Makefile includes the -common tree by its installed
	# path; point it into the unpacked tree.
	sed -i "s|^include /usr/src/|include $root/usr/src/|" \
		"$root/usr/src/linux-headers-$release/Makefile"
	# The host's modpost takes the sizes of the device-id records from
	# the host's build: for a 32-bit ARM module, an of_device_id table
	# would not match them. modpost for 32-bit modules is the armhf
	# package's, run under qemu-arm with the unpacked armhf libraries.
	local modpost
	modpost=$(cd "$root" && find usr/lib/linux-kbuild-* -path '*/scripts/mod/modpost*' -name 'modpost.real-lsb-32')
	[ -n "$modpost" ] || die "no 32-bit modpost in $kbuild"
	printf '#!/bin/sh\nexec qemu-arm -L %s %s "$@"\n' "$root" \
		"$(cd "$dir/kbuild-armhf" && pwd)/$modpost" > "$root/$modpost"
	# modules.dep of the image, as installing it would make it.
	depmod -b "$root" "$release"
	{
		echo "KERNEL_SERIES=$series"
		echo "KERNEL_RELEASE=$release"
		echo "KERNEL_PACKAGES=$version"
	} > "$dir/kernel.env"
}

# Builds the module in folder $2 (copied there with its sources) against
# the unpacked headers of $1.
kbuild() {
	local dir=$1 mod=$2
	# shellcheck disable=SC1091
	. "$dir/kernel.env"
	make -C "$dir/root/usr/src/linux-headers-$KERNEL_RELEASE" M="$mod" \
		ARCH=arm CROSS_COMPILE="$cross" W=1 C=1 KCFLAGS=-Werror modules
}

modules() {
	local dir=$1 top=$2
	rm -rf "$dir/orvanel" "$dir/module"
	mkdir -p "$dir/orvanel" "$dir/module"
	cp "$top"/drivers/orvanel/Kbuild "$top"/drivers/orvanel/*.[ch] "$dir/orvanel/"
	cp -r "$top/drivers/orvanel/include" "$dir/orvanel/"
	cp "$top"/tests/guest/module/Kbuild "$top"/tests/guest/module/*.c "$dir/module/"
	cp -r "$top/drivers/orvanel/include" "$dir/module/"
	local out
	for mod in "$dir/orvanel" "$dir/module"; do
		# Warnings are errors (KCFLAGS); modpost fails on any import
		# that Module.symvers lacks. Anything else it prints is a
		# finding too.
		out=$(kbuild "$dir" "$(cd "$mod" && pwd)" 2>&1) || {
			printf '%s\n' "$out"
			die "module build failed in $mod"
		}
		if printf '%s\n' "$out" | grep -E 'warning|WARNING|error'; then
			die "module build in $mod is not clean"
		fi
	done
	ls -l "$dir/orvanel/orvanel.ko" "$dir/module/orvanel_guest.ko"
}

# Prints the modules (paths relative to the release's folder) that module
# file $2 needs, dependencies first, from modules.dep of release tree $1.
needed_modules() {
	local tree=$1 ko=$2 dep name
	for name in $(modinfo -F depends "$ko" | tr ',' ' '); do
		dep=$(grep -E "/$name\.ko(\.xz)?:" "$tree/modules.dep") ||
			die "$name (needed by $ko) is not in modules.dep"
		# "kernel/x.ko: dep1.ko dep2.ko": the dependencies, last needed
		# first, then the module.
		echo "${dep#*:}" | tr ' ' '\n' | tac | sed '/^$/d'
		echo "${dep%%:*}"
	done
}

# Copies the shared libraries that ELF file $2 needs, and theirs, from the
# unpacked root $1 to the initramfs $3.
copy_libraries() {
	local root=$1 elf=$2 ir=$3 lib found dir
	for lib in $(readelf -d "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
		[ -e "$ir/lib/$lib" ] && continue
		found=
		for dir in lib/arm-linux-gnueabihf usr/lib/arm-linux-gnueabihf lib; do
			if [ -e "$root/$dir/$lib" ]; then
				found=$root/$dir/$lib
				break
			fi
		done
		[ -n "$found" ] || die "$lib, needed by $elf, is in none of the downloaded packages"
		cp -L "$found" "$ir/lib/$lib"
		copy_libraries "$root" "$ir/lib/$lib" "$ir"
	done
}

initramfs() {
	local dir=$1 top=$2 test=$3 ir root tree mod
	local orvanel_ko=${ORVANEL_KO:-$dir/orvanel/orvanel.ko}
	# shellcheck disable=SC1091
	. "$dir/kernel.env"
	root=$dir/root
	tree=$root/lib/modules/$KERNEL_RELEASE
	ir=$dir/initramfs
	rm -rf "$ir"
	mkdir -p "$ir"/{bin,lib,proc,sys,dev,tmp}
	cp "$root/bin/busybox" "$ir/bin/busybox"
	cp "$top/tests/guest/init" "$ir/init"
	chmod +x "$ir/init"

	# The media modules the two need, at their places in the release's
	# tree, and the two modules, with the tree's module lists.
	local lib=$ir/lib/modules/$KERNEL_RELEASE
	mkdir -p "$lib/extra"
	for mod in $( { needed_modules "$tree" "$orvanel_ko"
			needed_modules "$tree" "$dir/module/orvanel_guest.ko"; } |
			awk '!seen[$0]++'); do
		mkdir -p "$lib/$(dirname "$mod")"
		# Unpacked: busybox's modprobe loads plain modules only.
		case $mod in
		*.xz)	xz -dc "$tree/$mod" > "$lib/${mod%.xz}" ;;
		*)	cp "$tree/$mod" "$lib/$mod" ;;
		esac
	done
	cp "$orvanel_ko" "$lib/extra/orvanel.ko"
	cp "$dir/module/orvanel_guest.ko" "$lib/extra/"
	cp "$tree/modules.builtin" "$tree/modules.builtin.modinfo" \
		"$tree/modules.order" "$lib/"
	depmod -b "$ir" "$KERNEL_RELEASE"

	cp "$root/usr/bin/v4l2-compliance" "$ir/bin/"
	copy_libraries "$root" "$ir/bin/v4l2-compliance" "$ir"
	cp -L "$root/lib/ld-linux-armhf.so.3" "$ir/lib/"
	cp "$test" "$ir/bin/orvanel_guest_test"

	(cd "$ir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) |
		gzip -1 > "$dir/initramfs.cpio.gz"
	echo "guest.sh: $(du -h "$dir/initramfs.cpio.gz" | cut -f1) initramfs, modules: $(cd "$lib" && find . -name '*.ko' | sort | tr '\n' ' ')"
}

board() {
	local dir=$1 top=$2 base=$1/virt.dtb gpio
	local out
	out=$("$qemu" "${machine[@]}" -machine dumpdtb="$base" -nographic 2>&1) || {
		printf '%s\n' "$out"
		die "qemu cannot dump the virt machine's device tree"
	}
	# The dumped tree has no labels: give its GPIO controller one for
	# the overlay's references.
	gpio=$(fdtget -l "$base" / | grep -m 1 '^pl061@') ||
		die "the virt machine's device tree has no PL061"
	fdtput -p -t s "$base" /__symbols__ gpio "/$gpio"
	dtc -@ -q -I dts -O dtb -o "$dir/board.dtbo" "$top/tests/guest/board.dtso"
	fdtoverlay -i "$base" -o "$dir/board.dtb" "$dir/board.dtbo"
}

run() {
	local dir=$1 console status start
	# shellcheck disable=SC1091
	. "$dir/kernel.env"
	console=$dir/console.log
	start=$(date +%s)
	set +e
	timeout "${GUEST_TIMEOUT:-600}" "$qemu" "${machine[@]}" \
		-nographic -no-reboot -monitor none \
		-kernel "$dir/root/boot/vmlinuz-$KERNEL_RELEASE" \
		-initrd "$dir/initramfs.cpio.gz" -dtb "$dir/board.dtb" \
		-append "console=ttyAMA0 panic=-1 loglevel=3" \
		< /dev/null > "$console" 2>&1
	status=$?
	set -e
	tr -d '\r' < "$console" |
		grep -a -E '^((Grand )?Total for|ORVANEL-GUEST:|\[  (PASSED|FAILED)  \])' || true
	echo "guest.sh: Linux $KERNEL_RELEASE ($KERNEL_PACKAGES), qemu exit $status, $(( $(date +%s) - start )) s"
	if [ $status -ne 0 ] || ! grep -aqx 'ORVANEL-GUEST: PASS' <(tr -d '\r' < "$console"); then
		echo "---- guest console ($console) ----"
		tr -d '\r' < "$console"
		echo "---- end of guest console ----"
		die "the guest run failed"
	fi
}

case ${1:-} in
fetch) [ $# -eq 3 ] || die "usage: guest.sh fetch DIR SERIES"; fetch "$2" "$3" ;;
modules) [ $# -eq 3 ] || die "usage: guest.sh modules DIR TOP"; modules "$2" "$3" ;;
board) [ $# -eq 3 ] || die "usage: guest.sh board DIR TOP"; board "$2" "$3" ;;
initramfs) [ $# -eq 4 ] || die "usage: guest.sh initramfs DIR TOP TEST_PROGRAM"
	initramfs "$2" "$3" "$4" ;;
run) [ $# -eq 2 ] || die "usage: guest.sh run DIR"; run "$2" ;;
*) die "usage: guest.sh fetch|modules|board|initramfs|run ..." ;;
esac
