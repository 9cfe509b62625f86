/*
 * Turns figures already gathered elsewhere into the text of one metrics scrape. metricsPage takes
 * a counter snapshot, current gauges, process statistics and the signer's identity, and appends
 * one family after another to a single local Exposition, so the order of the calls is the order of
 * the page. The helpers pair counter arrays with label names by position and convert nanoseconds
 * to seconds on the way out. Nothing is counted or reset here, and the only state kept between
 * calls is a constant table of bucket bounds.
 */
#include "metrics/page.hpp"

#include <array>
#include <utility>
#include <vector>

#include "metrics/exposition.hpp"

namespace sigproxy::metrics {

namespace {

// Matched to Snapshot::replies by index, so the order must stay 1xx to 5xx and then other:
// replies[1] is printed as class "2xx".
constexpr std::array<std::string_view, kStatusClasses> kClassNames{"1xx", "2xx", "3xx",
                                                                   "4xx", "5xx", "other"};
// In the order of RelayFailure's enumerators, since the index is the only link:
// RelayFailure::reset is 3 and takes the fourth name. A name too many does not compile, but one
// too few leaves an empty label, and swapped names mislabel counts silently.
constexpr std::array<std::string_view, static_cast<std::size_t>(RelayFailure::count_)>
    kRelayFailureNames{"connect_refused",
                       "connect_timeout",
                       "no_free_connection",
                       "reset",
                       "malformed",
                       "cancelled",
                       "other"};

// Both arrays share N, so a name table and a counter array of different lengths do not compile.
// The samples only view the names, which must outlive the returned vector; the constant tables
// above do.
template <std::size_t N>
std::vector<LabelledValue> labelled(const std::array<std::string_view, N>& names,
                                    const std::array<std::uint64_t, N>& values) {
  std::vector<LabelledValue> samples;
  // A double holds whole numbers exactly up to 2^53; a larger count is rounded.
  for (std::size_t i = 0; i < N; ++i) samples.push_back({names[i], static_cast<double>(values[i])});
  return samples;
}

// For the duration histograms that share kBucketBoundsNs. The buckets are passed on as stored, not
// cumulative, with one more bucket than there are bounds: 19 bounds, 20 buckets.
void histogram(Exposition& out, std::string_view name, std::string_view help,
               const HistogramValues& values) {
  // Built on the first call and reused by later scrapes; the initialization of a local static is
  // thread-safe. The first bound, 10'000 ns, becomes 0.00001 s.
  static const std::vector<double> bounds = [] {
    std::vector<double> seconds;
    for (std::uint64_t ns : kBucketBoundsNs) seconds.push_back(static_cast<double>(ns) / 1e9);
    return seconds;
  }();
  out.histogram(name, help, bounds, values.buckets, static_cast<double>(values.sumNs) / 1e9);
}

void transparencyMetrics(Exposition& out, const TransparencyFigures& log) {
  out.counter("sigproxy_transparency_entries_appended_total",
              "Entries made durable in the transparency log, one for each reply signed.",
              static_cast<double>(log.entriesAppended));
  out.counter("sigproxy_transparency_checkpoints_published_total",
              "Signed checkpoints the transparency log published.",
              static_cast<double>(log.checkpointsPublished));
  out.gauge("sigproxy_transparency_durable_size",
            "Entries of the transparency log that are durable on disk (the tree's size).",
            static_cast<double>(log.durableSize));
  out.gauge("sigproxy_transparency_published_size",
            "The tree size of the latest published checkpoint.",
            static_cast<double>(log.publishedSize));
  out.counter("sigproxy_transparency_append_failures_total",
              "Entries the transparency log could not make durable (their replies went out with "
              "signature code 500).",
              static_cast<double>(log.appendFailures));
  // These bounds count entries, not time, so they are converted without the division by 1e9 that
  // the sync bounds below need. The sum passed with them is likewise a number of entries.
  std::vector<double> bounds;
  for (std::uint64_t entries : log.groupCommitBounds)
    bounds.push_back(static_cast<double>(entries));
  out.histogram("sigproxy_transparency_group_commit_entries",
                "Entries made durable by one sync of the transparency log (group commit).", bounds,
                log.groupCommitBuckets, static_cast<double>(log.groupCommitEntries));
  // The vector can be reused because Exposition keeps only its text, not the span it was given.
  bounds.clear();
  for (std::uint64_t ns : log.syncBoundsNs) bounds.push_back(static_cast<double>(ns) / 1e9);
  out.histogram(
      "sigproxy_transparency_sync_duration_seconds",
      "Time one synced write of a group of the transparency log's entries to its tail took.",
      bounds, log.syncBuckets, static_cast<double>(log.syncNs) / 1e9);
}

}  // namespace

// `transparency` may be null, which leaves that log's families off the page altogether instead of
// showing them as zero.
std::string metricsPage(const Snapshot& counts, const Gauges& gauges, const ProcessStats& process,
                        const SignerIdentity& signer, const TransparencyFigures* transparency) {
  Exposition out;
  out.counter("sigproxy_requests_total", "Replies written on the proxy port, by status class.",
              "class", labelled(kClassNames, counts.replies));

  const std::vector<LabelledValue> signatures{
      {"signed", static_cast<double>(counts[Counter::signed_])},
      {"failed", static_cast<double>(counts[Counter::signingFailed])},
      {"cached", static_cast<double>(counts[Counter::signatureCached])}};
  out.counter("sigproxy_relayed_replies_total",
              "Relayed replies by how they were signed, each counted once: signed for this reply, "
              "signing failed (sent with signature code 500), or signature taken from the "
              "signature cache (the same bytes a signing would give). The three add up to the "
              "relayed replies.",
              "signature", signatures);

  out.counter("sigproxy_relay_failures_total",
              "Requests whose exchange with the upstream failed (answered 500), by kind.", "kind",
              labelled(kRelayFailureNames, counts.relayFailures));

  // LabelledValue holds only a view, so the status numbers need strings that own their text and
  // live until the counter call below.
  std::vector<std::string> statusNames;
  for (int status : kServerErrorStatuses) statusNames.push_back(std::to_string(status));
  // Takes the slot after the listed statuses: nine statuses fill 0 to 8, and index 9 is "other",
  // matching the size of Snapshot::serverErrors.
  statusNames.emplace_back("other");
  // Views are taken only once statusNames is complete. Growing it later could move the strings,
  // and a short one such as "404" may keep its characters inside the object, leaving the view
  // dangling.
  std::vector<LabelledValue> serverErrors;
  for (std::size_t i = 0; i < statusNames.size(); ++i)
    serverErrors.push_back({statusNames[i], static_cast<double>(counts.serverErrors[i])});
  out.counter("sigproxy_server_error_replies_total",
              "Error replies the server made itself (unreadable requests, limits, invalid "
              "methods, the connection limit), by status.",
              "status", serverErrors);

  histogram(out, "sigproxy_request_duration_seconds",
            "Time from a request's head being read to its reply being queued.",
            counts.timings[static_cast<std::size_t>(Timing::request)]);
  histogram(out, "sigproxy_upstream_duration_seconds",
            "Time spent on one exchange with the upstream, all attempts included.",
            counts.timings[static_cast<std::size_t>(Timing::upstream)]);
  histogram(out, "sigproxy_signing_duration_seconds",
            "Time spent hashing and signing one reply body, queueing its log lines included "
            "(a body whose length came before it is hashed while it arrives, in the upstream "
            "time).",
            counts.timings[static_cast<std::size_t>(Timing::signing)]);

  out.counter("sigproxy_relayed_body_bytes_total", "Bytes of the bodies of relayed replies.",
              static_cast<double>(counts[Counter::relayedBodyBytes]));
  out.gauge("sigproxy_client_connections", "Client connections being served.",
            static_cast<double>(gauges.clientConnections));
  out.gauge("sigproxy_upstream_connections",
            "Connections to the upstream that are open (idle, "
            "busy or being opened).",
            static_cast<double>(gauges.upstreamOpen));
  out.gauge("sigproxy_upstream_connections_idle", "Connections to the upstream that are idle.",
            static_cast<double>(gauges.upstreamIdle));
  out.gauge("sigproxy_upstream_connections_max",
            "Connections to the upstream that may be open at once.",
            static_cast<double>(gauges.upstreamMax));
  out.gauge("sigproxy_upstream_requests_in_flight", "Exchanges with the upstream under way.",
            static_cast<double>(gauges.upstreamInFlight));
  out.counter("sigproxy_log_queued_bytes_total", "Bytes queued for the log.",
              static_cast<double>(counts[Counter::logBytesQueued]));
  out.counter("sigproxy_log_written_bytes_total", "Bytes written to the log.",
              static_cast<double>(counts[Counter::logBytesWritten]));
  std::vector<std::pair<std::string_view, std::string_view>> signerLabels{
      {"address", signer.address}, {"source", signer.source}};
  // With no log origin both labels are left out, not printed empty. The origin alone decides, so
  // the key must be set whenever the origin is.
  if (!signer.logOrigin.empty()) {
    signerLabels.emplace_back("log_origin", signer.logOrigin);
    signerLabels.emplace_back("log_key", signer.logKey);
  }
  out.info("sigproxy_signer_info",
           "The key that signs replies: the address its signatures recover to, and whether it "
           "comes from the key settings or a token; with the transparency log on, the log's "
           "origin and the verifier key of its checkpoints' Ed25519 signature.",
           signerLabels);
  const std::array<std::pair<std::string_view, std::string_view>, 2> libraryLabels{
      {{"hash", signer.hashLibrary}, {"signature", signer.signatureLibrary}}};
  out.info("sigproxy_build_info",
           "The libraries this build hashes (Keccak-256) and signs (secp256k1) with, and their "
           "versions.",
           libraryLabels);
  if (transparency != nullptr) transparencyMetrics(out, *transparency);
  addProcessMetrics(out, process);
  // text() returns a reference into the local Exposition, so the page is copied out before that
  // object is destroyed.
  return out.text();
}

}  // namespace sigproxy::metrics
