#include "metrics/page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sigproxy::metrics {
namespace {

// The page carries the signer's identity and a label for every status the server answers with
// on its own (a new one would otherwise fall under "other").
TEST(MetricsPage, NamesTheSignerAndEveryServerStatus) {
  const std::string page =
      metricsPage(Snapshot{}, Gauges{}, ProcessStats{},
                  SignerIdentity{.address = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A",
                                 .source = "token",
                                 .hashLibrary = "OpenSSL 3.5.1",
                                 .signatureLibrary = "libsecp256k1 0.5.0"});
  EXPECT_NE(page.find("# TYPE sigproxy_signer_info gauge\n"
                      "sigproxy_signer_info{address=\"0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A\","
                      "source=\"token\"} 1\n"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find("# TYPE sigproxy_build_info gauge\n"
                "sigproxy_build_info{hash=\"OpenSSL 3.5.1\",signature=\"libsecp256k1 0.5.0\"} 1\n"),
      std::string::npos)
      << page;
  for (int status : kServerErrorStatuses)
    EXPECT_NE(page.find("sigproxy_server_error_replies_total{status=\"" + std::to_string(status) +
                        "\"} 0\n"),
              std::string::npos)
        << status;
  EXPECT_NE(page.find("sigproxy_server_error_replies_total{status=\"501\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace sigproxy::metrics
