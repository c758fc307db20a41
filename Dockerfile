# The plugin's container image: one image serves the controller and the node
# instances (the manifests in deploy/ decide which is which).
#
#   docker build -t REGISTRY/s3-csi:v1.34.7 .
#
# The build stage runs the build exactly as the README tells (which also
# builds the static libcurl of quillfs from Debian's curl source package);
# the runtime stage holds the plugin, quillfs (one static executable, at
# /usr/bin/quillfs, where the plugin copies it from for the host's systemd),
# csi-call, the other FUSE tools (s3fs, rclone), fuse3, mount/umount, CA
# certificates and the shared libraries the plugin and csi-call load;
# nothing else.

FROM debian:12 AS build
WORKDIR /src
COPY . .
RUN scripts/install-deps.sh build && scripts/build.sh release
# Debug information stays in the build stage; the symbol table stays in the
# binaries so that stack traces keep their function names. quillfs loads no
# shared library, so it adds nothing to the runtime packages.
RUN mkdir /out \
 && for bin in cmd/plugin/s3-csi-plugin cmd/quillfs/quillfs cmd/csi-call/csi-call; do \
      objcopy --strip-debug "build/$bin" "/out/${bin##*/}" || exit 1; \
    done \
 && deploy/image/runtime-packages.sh /out/* > /out/runtime-packages

FROM debian:12-slim
COPY --from=build /out/runtime-packages /tmp/runtime-packages
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates fuse3 mount s3fs rclone $(cat /tmp/runtime-packages) \
 && rm -rf /var/lib/apt/lists/* /tmp/runtime-packages
COPY --from=build /out/s3-csi-plugin /out/quillfs /out/csi-call /usr/bin/
ENTRYPOINT ["/usr/bin/s3-csi-plugin"]
