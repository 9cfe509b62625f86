/*
 * Checks how a caller's parsed request becomes the bytes sent upstream. buildOutgoingRequest takes
 * the request, a path and the upstream port, and returns a finished head together with a body that
 * is either the caller's own or a multipart form encoded afresh; a form that cannot be encoded
 * yields an error instead. The table pins whole heads, so the order of the fields counts as much
 * as their values, and the separate tests cover the port, the form and the failure.
 */
#include "proxy/outgoing_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/multipart.hpp"

namespace sigproxy::proxy {
namespace {

// The target is one that no expected head contains, which shows that the request line is built
// from the path argument and not from the request's target.
http::Request makeRequest(std::string method, http::HeaderList headers, std::string body = {},
                          std::string protocol = "HTTP/1.1") {
  http::Request r;
  r.method = std::move(method);
  r.target = "/ignored?q";
  r.protocol = std::move(protocol);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// One row: the request and path that go in, and the complete head that must come out, down to the
// blank line that ends it.
struct HeadCase {
  const char* name;
  http::Request request;
  std::string path;
  std::string head;
};

class OutgoingHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(OutgoingHeadTest, BuildsTheHeadExactly) {
  const HeadCase& c = GetParam();
  // The row outlives the result, which matters because out keeps a pointer to the request's body.
  auto out = buildOutgoingRequest(c.request, c.path, 5000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->head, c.head);
  EXPECT_EQ(out->body(), c.request.body);
  EXPECT_EQ(out->requestBody, &c.request.body);  // the body is not copied
  EXPECT_FALSE(out->usesEncodedForm);
  EXPECT_EQ(out->method, c.request.method);
}

// Fixed places come first: User-Agent if given, Host, Content-Type, Content-Length, then the other
// fields in arrival order with duplicates kept. Framing follows the body in hand, not the caller's
// claims: "xyz" with a Content-Length of 999 goes out as 3, and a chunked body of ten bytes as 10
// without Transfer-Encoding or Trailer. An empty body gets a zero length and a default type for
// POST and OPTIONS, but neither for GET or HEAD, which keep a length they announced unless the
// body was chunked.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutgoingHeadTest,
    ::testing::Values(
        HeadCase{"GetWithoutBodyHasNoTypeNorLength",
                 makeRequest("GET", {{"Host", "caller.test"}, {"Accept", "*/*"}}), "/a/b",
                 "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nAccept: */*\r\n\r\n"},
        HeadCase{"EmptyPostGetsZeroLengthAndOctetStream", makeRequest("POST", {}), "/",
                 "POST / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n"
                 "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"DecodedChunkedBodyGetsItsLengthAndNoTransferEncoding",
                 makeRequest("PUT",
                             {{"Transfer-Encoding", "chunked"},
                              {"Content-Type", "text/plain"},
                              {"Trailer", "X-Sum"}},
                             "0123456789"),
                 "/up",
                 "PUT /up HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Type: text/plain\r\n"
                 "Content-Length: 10\r\n\r\n"},
        HeadCase{"HopHeadersOtherThanConnectionPass",
                 makeRequest("GET", {{"Connection", "keep-alive"},
                                     {"Keep-Alive", "timeout=5"},
                                     {"Upgrade", "h2c"},
                                     {"Connection", "close"}}),
                 "/",
                 "GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nKeep-Alive: timeout=5\r\n"
                 "Upgrade: h2c\r\n\r\n"},
        HeadCase{"SingleFieldsTakeTheLastValueOthersKeepOrderAndDuplicates",
                 makeRequest("DELETE",
                             {{"User-Agent", "first"},
                              {"Cookie", "a=1"},
                              {"X-Custom", "one"},
                              {"Content-Type", "a/b"},
                              {"User-Agent", "second"},
                              {"Content-Type", "c/d"},
                              {"X-Custom", "two"},
                              {"Cookie", "b=2"},
                              {"Content-Length", "999"}},
                             "xyz"),
                 "/r",
                 "DELETE /r HTTP/1.1\r\nUser-Agent: second\r\nHost: 127.0.0.1:5000\r\n"
                 "Content-Type: c/d\r\nContent-Length: 3\r\nCookie: a=1\r\nX-Custom: one\r\n"
                 "X-Custom: two\r\nCookie: b=2\r\n\r\n"},
        HeadCase{"GetKeepsItsOwnLengthWhenTheBodyIsEmpty",
                 makeRequest("GET", {{"Content-Length", "0"}}), "/",
                 "GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: 0\r\n\r\n"},
        HeadCase{"GetAfterAnEmptyChunkedBodyDropsTheLengthThatFramedNothing",
                 makeRequest("GET", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "20"}}),
                 "/g", "GET /g HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n"},
        HeadCase{"HeadWithIdentityCodingKeepsItsLength",
                 makeRequest("HEAD", {{"Transfer-Encoding", "identity"}, {"Content-Length", "7"}}),
                 "/h", "HEAD /h HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: 7\r\n\r\n"},
        HeadCase{"HeadWithOwnTypeAndLengthKeepsBoth",
                 makeRequest("HEAD", {{"Content-Type", "x/y"}, {"Content-Length", "12"}}), "/h",
                 "HEAD /h HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Type: x/y\r\n"
                 "Content-Length: 12\r\n\r\n"},
        HeadCase{"GetWithBodyCarriesItsLengthButNoDefaultType", makeRequest("GET", {}, "abc"), "/",
                 "GET / HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Length: 3\r\n\r\n"},
        HeadCase{"ProtocolTokenPassesAndEmptyPathIsSlash",
                 makeRequest("OPTIONS", {{"Expect", "100-continue"}}, "", "HTTP/1.0"), "",
                 "OPTIONS / HTTP/1.0\r\nHost: 127.0.0.1:5000\r\n"
                 "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n"
                 "Expect: 100-continue\r\n\r\n"},
        HeadCase{"OddProtocolTokenPasses", makeRequest("GET", {}, "", "HTTP/9.9x"), "/",
                 "GET / HTTP/9.9x\r\nHost: 127.0.0.1:5000\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither of the caller's two Host values survives, and the port is printed as the signed number
// it is, so -7 appears unchanged.
TEST(OutgoingRequestTest, HostCarriesTheUpstreamPortAsGiven) {
  auto request = makeRequest("GET", {{"Host", "a"}, {"Host", "b"}});
  auto out = buildOutgoingRequest(request, "/", -7);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->head, "GET / HTTP/1.1\r\nHost: 127.0.0.1:-7\r\n\r\n");
}

TEST(OutgoingRequestTest, FormIsEncodedAgainWithItsBoundary) {
  http::MultipartForm form;
  form.boundary = "XyZ";
  form.values = {{"a", {"1"}}};
  // The length of 5000 belongs to the form as the caller sent it; it would frame the newly encoded
  // body wrongly, so it must be replaced by the new size.
  auto request = makeRequest("POST", {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                                      {"Content-Length", "5000"},
                                      {"X-Trace", "t"}});
  request.form = form;

  auto out = buildOutgoingRequest(request, "/form", 5000);
  ASSERT_TRUE(out.has_value());
  // The expected body comes from the same encoder, so this test covers the wiring and the framing
  // but not the multipart syntax; the non-empty check keeps the comparison from passing on
  // nothing.
  auto expectedBody = http::encodeMultipartForm(form);
  ASSERT_TRUE(expectedBody.has_value());
  ASSERT_FALSE(expectedBody->empty());
  EXPECT_TRUE(out->usesEncodedForm);
  EXPECT_EQ(out->body(), *expectedBody);
  EXPECT_EQ(out->head, "POST /form HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nContent-Type: " +
                           http::multipartContentType("XyZ") + "\r\nContent-Length: " +
                           std::to_string(expectedBody->size()) + "\r\nX-Trace: t\r\n\r\n");
}

TEST(OutgoingRequestTest, FormThatCannotBeEncodedFails) {
  http::MultipartForm form;
  // A control byte in the boundary makes the encoder refuse the form.
  form.boundary = std::string("bad\x01boundary");
  auto request = makeRequest("POST", {});
  request.form = form;

  // Encoding directly first supplies the cause, whose text must follow the fixed prefix in the
  // error below.
  auto cause = http::encodeMultipartForm(form);
  ASSERT_FALSE(cause.has_value());
  auto out = buildOutgoingRequest(request, "/", 5000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "error when marshaling multipart form: " + cause.error());
  EXPECT_EQ(out.error().replyStatus(), 500);
}

}  // namespace
}  // namespace sigproxy::proxy
