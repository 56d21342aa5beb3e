#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# The Debian packages, built and tried on this machine as a user would
# (as root; CI runs it from .ci/run after the guest workflow):
#
#   1. build: dpkg-buildpackage -us -uc -b (nocheck) on a copy of the tree
#      in build-deb/src (the packages land in build-deb/), tessel for armhf
#      with the cross toolchain (-B -aarmhf), then lintian on every
#      package: no error, no warning; the armhf tessel's --version and a
#      round trip under qemu-arm;
#   2. tessel: apt-get install ./tessel_*.deb, --version, man -w, a round
#      trip through the installed tessel-pack and tessel, apt-get purge,
#      and nothing of it left;
#   3. orvanel-dkms: apt-get install (its message names what it skipped:
#      this machine has no Linux 6.1 or 6.12 kernel), then for each of
#      Debian's Linux 6.1 and 6.12 armmp kernels DKMS builds the module
#      (cross, against the headers that the guest test fetches and
#      unpacks into build-deb/guest-<series>; nothing of the kernels is
#      installed) and the guest boots that kernel with that module and
#      runs v4l2-compliance and the driver's tests; DKMS turns a later
#      kernel away; then apt-get purge and nothing of it left.
#
# The CMake project version is the one version: the changelog, both
# packages, tessel --version and the DKMS-built module's MODULE_VERSION
# must all be it.
#
#   scripts/packages.sh [build|tessel|dkms]...   (default: all three)
#
# Needs what .ci/run installs. The guest's test program comes from the
# guest preset's build (build-guest/, configured and built if missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/build-deb
cd "$top"

die() {
	echo "packages.sh: $*" >&2
	exit 1
}

step() {
	echo "packages.sh: $* ($(date -u +%T))"
}

version=$(sed -n 's/^project([A-Za-z0-9_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no project version in CMakeLists.txt"
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] ||
	die "debian/changelog is at $(dpkg-parsechangelog -S Version), the project at $version"
arch=$(dpkg --print-architecture)
tessel_deb=$out/tessel_${version}_$arch.deb
dkms_deb=$out/orvanel-dkms_${version}_all.deb
tessel_armhf_deb=$out/tessel_${version}_armhf.deb

installed() {
	dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

# A package this script installed is purged again if it fails on the way.
ours=()
cleanup() {
	local pkg
	for pkg in "${ours[@]}"; do
		if installed "$pkg"; then
			echo "packages.sh: purging $pkg after a failure" >&2
			apt-get purge -y -qq "$pkg" >/dev/null || true
		fi
	done
}
trap cleanup EXIT

# Installs the package file $2 (package $1) with apt-get, which it must not
# have been before; what apt-get printed is kept in $out/$1-install.log.
install_deb() {
	! installed "$1" || die "$1 is installed already: purge it first"
	ours+=("$1")
	apt-get install -y -q "$2" 2>&1 | tee "$out/$1-install.log"
	installed "$1" || die "$1 did not install"
}

# Purges package $1 and checks that nothing of it is left: no file it
# listed, no folder that no other package holds, no dpkg record.
purge_checked() {
	local pkg=$1 path left=()
	local -a paths
	mapfile -t paths < <(dpkg -L "$pkg")
	apt-get purge -y -q "$pkg"
	! installed "$pkg" || die "$pkg is still installed"
	dpkg -L "$pkg" >/dev/null 2>&1 && die "dpkg still lists the files of $pkg"
	for path in "${paths[@]}" /var/lib/dpkg/info/"$pkg".*; do
		[ "$path" != /. ] || continue
		[ -e "$path" ] || [ -L "$path" ] || continue
		[ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1 &&
			continue
		left+=("$path")
	done
	[ ${#left[@]} -eq 0 ] || die "left behind by $pkg: ${left[*]}"
	echo "packages.sh: $pkg purged, none of its ${#paths[@]} paths left"
}

# Runs dpkg-buildpackage with options $2... on a copy of the tree in
# $out/$1 (tracked and new files, without build folders), on every CPU
# of the affinity mask; the packages land in $out.
buildpackage() {
	local src=$out/$1
	shift
	rm -rf "$src"
	mkdir -p "$src"
	git ls-files -z --cached --others --exclude-standard |
		xargs -0 cp --parents -t "$src"
	(cd "$src" && dpkg-buildpackage -us -uc -jauto "$@") > "$src.log" 2>&1 || {
		tail -n 50 "$src.log"
		die "dpkg-buildpackage $* failed (the whole log: $src.log)"
	}
	rm -rf "$src"
}

build() {
	step "building the packages"
	rm -rf "$out"
	# nocheck: tessel's tests, which the package build otherwise builds
	# and runs (about two minutes on one CPU), run in the project's own
	# workflows; the packaged programs are tried below.
	DEB_BUILD_OPTIONS=nocheck buildpackage src -b
	step "building tessel for armhf (cross)"
	DEB_BUILD_OPTIONS=nocheck buildpackage src-armhf -B -aarmhf -Pcross,nocheck
	ls -l "$out"/*.deb
	local deb
	for deb in "$tessel_deb" "$dkms_deb" "$tessel_armhf_deb"; do
		[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
			die "$deb is not at version $version"
	done

	step "lintian"
	# -I: informational tags too, so that the output is the whole story.
	local status=0
	lintian -I --fail-on error,warning "$out"/*.changes > "$out/lintian.log" 2>&1 ||
		status=$?
	# Its one remark about root aside, lintian's whole output.
	sed -i '/^running with root privileges is not recommended!$/d' "$out/lintian.log"
	cat "$out/lintian.log"
	[ $status -eq 0 ] || die "lintian found errors or warnings (exit $status)"
	[ -s "$out/lintian.log" ] || echo "packages.sh: lintian: no tags on any package"

	step "the armhf tessel under qemu-arm"
	# The cross toolchain's libc and libstdc++ first, as the armhf suite
	# runs its programs.
	local root=$out/armhf-root got
	local qemu=(qemu-arm -L /usr/arm-linux-gnueabihf
		    -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
	dpkg-deb -x "$tessel_armhf_deb" "$root"
	got=$("${qemu[@]}" "$root/usr/bin/tessel" --version)
	[ "$got" = "tessel $version" ] || die "armhf tessel --version says \"$got\""
	round_trip "armhf, qemu-arm" "${qemu[@]}" "$root/usr/bin/tessel-pack" -- "${qemu[@]}" "$root/usr/bin/tessel"
	rm -rf "$root"
}

# round_trip LABEL PACK... -- TESSEL...: a 1 MiB image of text, zeros and
# compressed data cut into shuffled 64 KiB blocks by PACK and rebuilt by
# TESSEL from a pipe must come back equal.
round_trip() {
	local label=$1 pack=() work
	shift
	while [ "$1" != -- ]; do
		pack+=("$1")
		shift
	done
	shift
	work=$(mktemp -d)
	{
		cat /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/GPL-3
		head -c 300000 /dev/zero
		gzip -c /usr/share/common-licenses/Apache-2.0
		cat /usr/share/common-licenses/Apache-2.0
	} > "$work/image"
	truncate -s 1M "$work/image"
	"${pack[@]}" -b 64K -s 1 "$work/image" > "$work/stream"
	"$@" < <(cat "$work/stream") > "$work/rebuilt" 2> "$work/marks"
	cmp "$work/image" "$work/rebuilt"
	rm -rf "$work"
	echo "packages.sh: a 1 MiB image through tessel-pack and tessel ($label): equal"
}

tessel_run() {
	step "tessel: install, use, purge"
	install_deb tessel "$tessel_deb"
	[ "$(dpkg -S /usr/bin/tessel)" = "tessel: /usr/bin/tessel" ] ||
		die "/usr/bin/tessel is not the package's"
	local got
	got=$(/usr/bin/tessel --version)
	echo "$got"
	[ "$got" = "tessel $version" ] || die "tessel --version says \"$got\", not tessel $version"
	man -w tessel tessel-pack

	round_trip installed /usr/bin/tessel-pack -- /usr/bin/tessel

	purge_checked tessel
}

# DKMS builds orvanel for Debian's newest armmp kernel of series $1 (as the
# README's DKMS commands do it), and the guest boots that kernel with it.
dkms_series() {
	local series=$1 guest=$out/guest-$1 ko built
	step "the guest's Linux $series kernel packages and test module"
	# The guest workflow's downloads, if it has run, so that nothing is
	# downloaded twice.
	mkdir -p "$guest/debs"
	if [ -d "build-guest/tests/guest/guest/linux-$series/debs" ]; then
		find "build-guest/tests/guest/guest/linux-$series/debs" -name '*.deb' \
			-exec cp -l -f -t "$guest/debs" {} +
	fi
	bash tests/guest/guest.sh fetch "$guest" "$series"
	# shellcheck disable=SC1091
	. "$guest/kernel.env"
	bash tests/guest/guest.sh modules "$guest" "$top"

	step "DKMS: orvanel for Linux $KERNEL_RELEASE (armhf)"
	# DKMS strips the module it built with plain strip, which knows only
	# the host's objects: the cross strip stands in for it.
	mkdir -p "$out/cross-bin"
	ln -sf "$(command -v arm-linux-gnueabihf-strip)" "$out/cross-bin/strip"
	PATH=$out/cross-bin:$PATH ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
		dkms build "orvanel/$version" \
		-k "$KERNEL_RELEASE" -a armv7l \
		--kernelsourcedir "$guest/root/usr/src/linux-headers-$KERNEL_RELEASE" || {
		cat /var/lib/dkms/orvanel/"$version"/build/make.log 2>/dev/null || true
		die "dkms build failed"
	}
	dkms status orvanel
	built=/var/lib/dkms/orvanel/$version/$KERNEL_RELEASE/armv7l/module/orvanel.ko
	[ -f "$built" ] || die "DKMS left no $built"
	# A copy: removing the package removes DKMS's tree.
	ko=$out/orvanel-$series.ko
	cp "$built" "$ko"
	modinfo "$ko" | grep -E '^(version|vermagic|srcversion|depends):'
	[ "$(modinfo -F version "$ko")" = "$version" ] ||
		die "the module's MODULE_VERSION is $(modinfo -F version "$ko"), not $version"
	modinfo -F vermagic "$ko" | grep -q "^$KERNEL_RELEASE " ||
		die "the module was not built for $KERNEL_RELEASE"

	step "the Linux $series guest with the DKMS-built module"
	bash tests/guest/guest.sh board "$guest" "$top"
	ORVANEL_KO=$ko bash tests/guest/guest.sh initramfs "$guest" "$top" \
		build-guest/tests/guest/orvanel_guest_test
	bash tests/guest/guest.sh run "$guest"
}

dkms_run() {
	local series
	step "orvanel-dkms: install"
	install_deb orvanel-dkms "$dkms_deb"
	dkms status orvanel
	[ -f "/usr/src/orvanel-$version/dkms.conf" ] || die "no /usr/src/orvanel-$version/dkms.conf"
	[ ! -e "/usr/src/orvanel-$version/orvanel_linux30.c" ] || die "the 3.0 binding was installed"
	# This machine runs no Linux 6.1 or 6.12 kernel: the package says
	# what it left out, where DKMS alone says "Building for" and nothing.
	# (apt-get ends dpkg's lines with \r\n.)
	tr -d '\r' < "$out/orvanel-dkms-install.log" |
		grep -x -F "orvanel-dkms: no Linux 6.1 or 6.12 kernel with its headers on this machine (running $(uname -r)): no module built; DKMS builds orvanel when such a kernel is installed with its headers" ||
		die "the package's installation did not say what it skipped"

	step "the guest's test program"
	[ -f build-guest/CMakeCache.txt ] || cmake --preset guest
	cmake --build --preset guest --target orvanel_guest_test

	for series in 6.1 6.12; do
		dkms_series "$series"
	done

	# A kernel past the supported series is turned away with status 77,
	# which the package's own installation takes as "skipped", with
	# DKMS's word that the kernel is not the module's.
	local status=0 later=6.13.0-1-armmp
	dkms build "orvanel/$version" -k "$later" -a armv7l \
		--kernelsourcedir "$out/guest-6.12/root/usr/src/linux-headers-$KERNEL_RELEASE" \
		> "$out/dkms-later.log" 2>&1 || status=$?
	cat "$out/dkms-later.log"
	[ $status -eq 77 ] || die "dkms build for Linux $later: status $status, not 77"
	grep -q "BUILD_EXCLUSIVE" "$out/dkms-later.log" ||
		die "dkms build for Linux $later did not say why it was skipped"
	echo "packages.sh: DKMS turned Linux $later away (status 77), as it must"

	step "orvanel-dkms: purge"
	purge_checked orvanel-dkms
	[ -z "$(dkms status orvanel)" ] || die "DKMS still knows orvanel: $(dkms status orvanel)"
	[ ! -e /var/lib/dkms/orvanel ] || die "/var/lib/dkms/orvanel is left"
}

[ $# -gt 0 ] || set -- build tessel dkms
for what in "$@"; do
	case $what in
	build) build ;;
	tessel) tessel_run ;;
	dkms) dkms_run ;;
	*) die "usage: packages.sh [build|tessel|dkms]..." ;;
	esac
done
step "done"
