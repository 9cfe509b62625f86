// multipart/form-data uploads as the upstream receives them: decoded while read and encoded
// again with the same boundary, or relayed as plain bytes when the request does not qualify.

#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// A field, a file whose part headers arrive unsorted, then a second field.
const std::string kUpload =
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\n"
    "--XyZ123\r\n"
    "content-type: text/plain\r\n"
    "Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
    "\r\n"
    "line one\r\nline two\r\n"
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "second field\r\n"
    "--XyZ123--\r\n";

// Plain fields first in arrival order, then the file with its part headers sorted by name.
const std::string kReencoded =
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\n"
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "second field\r\n"
    "--XyZ123\r\n"
    "Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\nline two\r\n"
    "--XyZ123--\r\n";

// Content-Length counts bytes, line breaks and closing delimiter included. Taking it from the body
// keeps the two in step when a sample is edited.
std::string lengthOf(const std::string& body) {
  return std::to_string(body.size());
}

// The boundary arrives quoted and followed by a charset parameter, and is expected to leave
// unquoted and without it, while Host changes to the upstream's address. Reordering the parts and
// changing the case of one header name keep the length, so kUpload and kReencoded have equal sizes
// and Content-Length alone could not show that the body was encoded again; the byte comparison
// does.
TEST_F(RelayTest, MultipartUploadReachesTheUpstreamReencoded) {
  RawClient client(port());
  ASSERT_TRUE(
      client.send("POST /upload HTTP/1.1\r\nHost: h\r\n"
                  "Content-Type: multipart/form-data; boundary=\"XyZ123\"; charset=utf-8\r\n"
                  "Content-Length: " +
                  lengthOf(kUpload) + "\r\nAccept: */*\r\n\r\n" + kUpload));
  Response response = client.readResponse();
  EXPECT_EQ(response.status, 200) << visible(response.raw) << proxy->describe();
  // Must come before front(), which needs at least one recorded request; the assertion ends the
  // test if none arrives.
  ASSERT_TRUE(upstream.waitForRequests(1));
  // The port is filled into the head alone; the body is appended afterwards, so it is compared
  // exactly as written above.
  EXPECT_TRUE(sameBytes(upstream.requests().front(),
                        withPort("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                 "Content-Type: multipart/form-data; boundary=XyZ123\r\n"
                                 "Content-Length: " +
                                     lengthOf(kReencoded) + "\r\nAccept: */*\r\n\r\n",
                                 upstream.port()) +
                            kReencoded));
}

// Only a body with a length above zero, a multipart/form-data type with a boundary and no
// Content-Encoding is decoded; any other goes to the upstream byte for byte, even one that would
// not parse as a form.
TEST_F(RelayTest, RequestsThatDoNotQualifyAreRelayedAsBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string forwarded;  // {port} for the upstream's port
  };
  // Opens with the right delimiter, but no part header or closing delimiter follows. Decoding it
  // would fail, so a 200 with these bytes at the upstream shows that it was not decoded.
  const std::string notAForm = "--XyZ123\r\nnot a part at all";
  // Each case misses one condition for decoding. Only the body stays byte for byte: the head gains
  // a Host, Content-Encoding moves behind Content-Length, and the chunked body goes out unchunked
  // with a Content-Length of 27.
  const Case cases[] = {
      {"content encoding",
       "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ123\r\n"
       "Content-Encoding: gzip\r\nContent-Length: " +
           lengthOf(notAForm) + "\r\n\r\n" + notAForm,
       "POST /u HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ123\r\nContent-Length: " +
           lengthOf(notAForm) + "\r\nContent-Encoding: gzip\r\n\r\n" + notAForm},
      {"no boundary",
       "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data\r\nContent-Length: " +
           lengthOf(notAForm) + "\r\n\r\n" + notAForm,
       "POST /u HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: multipart/form-data\r\n"
       "Content-Length: " +
           lengthOf(notAForm) + "\r\n\r\n" + notAForm},
      {"chunked",
       "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ123\r\n"
       "Transfer-Encoding: chunked\r\n\r\n1b\r\n" +
           notAForm + "\r\n0\r\n\r\n",
       "POST /u HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ123\r\nContent-Length: " +
           lengthOf(notAForm) + "\r\n\r\n" + notAForm},
      {"empty body",
       "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ123\r\n"
       "Content-Length: 0\r\n\r\n",
       "POST /u HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ123\r\nContent-Length: 0\r\n\r\n"},
  };
  // The chunked case writes its chunk size by hand as 1b. The text has 8 + 2 + 17 = 27 bytes,
  // which is 0x1b; changing it without the size would break the chunk framing.
  ASSERT_EQ(notAForm.size(), 0x1bu);
  // One connection carries the cases in turn, so a body read too short or too far would also upset
  // the request after it.
  RawClient client(port());
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send(c.request));
    Response response = client.readResponse();
    EXPECT_EQ(response.status, 200) << visible(response.raw) << proxy->describe();
    // The upstream keeps earlier requests, so the count to wait for rises from 1 to 4. Only then
    // is back() this case's request and not the previous one.
    ASSERT_TRUE(upstream.waitForRequests(++served));
    EXPECT_TRUE(sameBytes(upstream.requests().back(), withPort(c.forwarded, upstream.port())));
  }
}

TEST_F(RelayTest, MalformedMultipartBodyGets400AndIsClosed) {
  // The first body never starts a part; the second starts one properly but ends before a closing
  // delimiter.
  const std::string bodies[] = {
      "no delimiter anywhere",
      "--XyZ123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue without an end",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(visible(body));
    // A new connection for each body, since the 400 closes the one it was sent on.
    RawClient client(port());
    ASSERT_TRUE(
        client.send("POST /u HTTP/1.1\r\nHost: h\r\n"
                    "Content-Type: multipart/form-data; boundary=XyZ123\r\n"
                    "Content-Length: " +
                    lengthOf(body) + "\r\n\r\n" + body));
    Response response = client.readResponse();
    // Compared only as far as the Date header's name, because its value changes from run to run.
    EXPECT_TRUE(response.head.starts_with("HTTP/1.1 400 Bad Request\r\nDate: "))
        << visible(response.raw);
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(response.body.starts_with("cannot read multipart/form-data body: "))
        << response.body;
    // A reason must follow the prefix; its wording is left open.
    EXPECT_GT(response.body.size(),
              std::string_view("cannot read multipart/form-data body: ").size());
    EXPECT_TRUE(client.isClosedByPeer());
  }
  // Not even a request head may have gone out, so decoding has to succeed before relaying starts.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(proxy->logLines().empty()) << proxy->describe();
}

}  // namespace
}  // namespace sigproxy::blackbox
