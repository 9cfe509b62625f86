# The sigproxy container image: the Debian package built from this tree, installed on a slim
# Debian 13 (12 with DEBIAN=12). `make image` builds it with podman, buildah or docker (see
# mk/image.mk).
#
# Both bases are arguments, so a machine without a container registry can use a Debian it
# made itself (`make image-base`, from Debian's own packages).
ARG BUILD_BASE=debian:13
ARG RUNTIME_BASE=debian:13-slim

# --- build: the project's own build and `make deb` --------------------------------------------
FROM ${BUILD_BASE} AS build
# Every layer of either stage carries a title, so what a build left behind can be found again.
LABEL org.opencontainers.image.title="sigproxy build stage"
WORKDIR /src
# The build's packages first, in a layer of their own, so a change to the sources reuses it.
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN scripts/install-deps.sh --package && rm -rf /var/lib/apt/lists/*
COPY . .
ARG JOBS=4
RUN make deb JOBS=${JOBS} && cp build-deb/sigproxy_*.deb /sigproxy.deb

# --- runtime: the package and what it depends on, nothing else ---------------------------------
FROM ${RUNTIME_BASE}
LABEL org.opencontainers.image.title="sigproxy" \
      org.opencontainers.image.description="HTTP/1.1 reverse proxy that signs the replies it relays" \
      org.opencontainers.image.licenses="Apache-2.0"
COPY --from=build /sigproxy.deb /tmp/sigproxy.deb
# apt resolves the package's Depends (the runtime libraries it was linked against) from Debian;
# its lists and caches go again, as in Debian's slim images.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/sigproxy.deb \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/apt/archives/*.deb /tmp/sigproxy.deb
# The operators' listener (/metrics, /healthz, /readyz) on the pod's address, as the sidecar
# example's probes and Prometheus annotations expect; unset it to turn the listener off.
ENV SIGPROXY_METRICS_ADDRESS=0.0.0.0:9464
# nobody: the proxy needs no account, files or privileges of its own, and the sidecar example
# runs it as this user id.
USER 65534:65534
EXPOSE 6000 9464
# The proxy ends by itself on TERM, INT and HUP, so it runs as the container's first process.
ENTRYPOINT ["/usr/bin/sigproxy"]
CMD ["-listenPort", "6000", "-upstreamPort", "5000"]
