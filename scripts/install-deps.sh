#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the console need.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libreadline-dev liburing-dev libblkid-dev libcpp-httplib-dev libmicrohttpd-dev libsystemd-dev nlohmann-json3-dev pkg-config
    util-linux mount fdisk e2fsprogs iproute2 procps
    prometheus curl gnuplot-nox jq man-db systemd logrotate
    ceph-mon ceph-osd ceph-common librados-dev librocksdb-dev libisal-dev
    zookeeper libzookeeper-mt-dev
    libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libcapnp-dev capnproto openssl
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run as root or install them first" >&2
    exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
