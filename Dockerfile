# The plugin's container image: one image serves the controller and the node
# instances (the manifests in deploy/ decide which is which), for amd64 and
# arm64 nodes.
#
#   docker buildx build --platform linux/amd64,linux/arm64 -t REGISTRY/s3-csi:v1.34.7 --push .
#   docker build -t REGISTRY/s3-csi:v1.34.7 .          (the builder's own platform)
#
# The build stage runs on the builder's own platform whatever the image's
# (BUILDPLATFORM) and builds for the platform asked (TARGETARCH): for
# another architecture it cross-compiles with Debian's cross toolchain
# (deploy/image/build.sh, which runs the README's build commands with only
# what ships, and builds the static libcurl of quillfs from Debian's curl
# source package). Only the runtime stage's package installation runs on
# the image's platform. The runtime stage holds the plugin, quillfs (one
# static executable, at /usr/bin/quillfs, where the plugin copies it from
# for the host's systemd), csi-call, the other FUSE tools (s3fs, rclone),
# fuse3, mount/umount, CA certificates and the shared libraries the plugin
# and csi-call load; nothing else.

FROM --platform=$BUILDPLATFORM debian:12 AS build
ARG TARGETARCH
WORKDIR /src
COPY . .
RUN deploy/image/build.sh "$TARGETARCH" /out

FROM debian:12-slim
COPY --from=build /out/runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates fuse3 mount s3fs rclone $(cat /tmp/runtime-packages) \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages
COPY --from=build /out/s3-csi-plugin /out/quillfs /out/csi-call /usr/bin/
ENTRYPOINT ["/usr/bin/s3-csi-plugin"]
