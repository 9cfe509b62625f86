/*
 * Exercises the path of a multipart form: the boundary is taken from a content type, the body is
 * parsed into fields and files, and the form is encoded again with a matching content type. One
 * sample upload and its expected form are shared by the CRLF and bare LF tests. Other tests build
 * small bodies around one rule each, such as what counts as a delimiter or how a part is
 * classified. Round trips check that encoder and parser agree, and the failure tables pin the
 * exact error texts.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

namespace sigproxy::http {
namespace {

using namespace std::string_literals;

using Values = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Files = std::vector<std::pair<std::string, std::vector<FormFile>>>;

// Turns CRLF into LF by dropping a CR only when an LF follows, so a lone CR survives: "a\r\nb\rc"
// becomes "a\nb\rc".
std::string withLf(std::string crlf) {
  std::string out;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    if (crlf[i] == '\r' && i + 1 < crlf.size() && crlf[i + 1] == '\n') continue;
    out += crlf[i];
  }
  return out;
}

// Media type and parameter names match in any case, and quoted values are unescaped. An empty,
// unclosed or repeated boundary yields nothing, even if both copies are equal. An unquoted value
// must be a token, so a@b is refused. A quoted one may hold characters that the encoder would not
// accept, such as a double quote.
TEST(MultipartBoundary, ExtractsOnlyFromFormDataMediaTypes) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {"multipart/form-data ; charset=utf-8 ;\tboundary = abc ;", "abc"},
      {"multipart/form-data; boundary=\"a b\\\"c\\\\\"", "a b\"c\\"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=a@b", std::nullopt},
      {"multipart/form-data; boundary=abc; boundary=def", std::nullopt},
      {"multipart/form-data; Boundary=abc; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-datax; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [contentType, expected] : cases) {
    EXPECT_EQ(multipartBoundary(contentType), expected) << contentType;
  }
}

// Two fields and a file whose headers arrive unsorted and in mixed case.
const std::string kUpload =
    "This is the preamble.\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\n"
    "--XyZ\r\n"
    "content-type: text/plain\r\n"
    "x-extra:   spaced  \r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "\r\n"
    "line1\r\nline2\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=note\r\n"
    "\r\n"
    "\r\n"
    "--XyZ-- \r\n"
    "epilogue, ignored\r\n";

// Fields and files go to separate lists, so the file's place between the two fields is not kept.
// Part headers stay in arrival order with names normalised and values trimmed. The line end before
// a delimiter belongs to the delimiter, which is why the content stops at "line2" and the note is
// empty.
const MultipartForm kUploadForm{
    "XyZ",
    Values{{"title", {"Hello"}}, {"note", {""}}},
    Files{{"file",
           {FormFile{{{"Content-Type", "text/plain"},
                      {"X-Extra", "spaced"},
                      {"Content-Disposition", "form-data; name=\"file\"; filename=\"a.txt\""}},
                     "line1\r\nline2"}}}},
};

TEST(MultipartForm, ParsesFieldsAndFilesAndReencodesThem) {
  auto form = parseMultipartForm(kUpload, "XyZ");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(*form, kUploadForm);

  auto encoded = encodeMultipartForm(*form);
  ASSERT_TRUE(encoded) << encoded.error();
  // The output is not the input restored: preamble, epilogue and padding are gone, fields come
  // before files, and the file's headers are sorted by name, which moves Content-Disposition to
  // the front.
  EXPECT_EQ(*encoded,
            "--XyZ\r\n"
            "Content-Disposition: form-data; name=\"title\"\r\n"
            "\r\n"
            "Hello\r\n"
            "--XyZ\r\n"
            "Content-Disposition: form-data; name=\"note\"\r\n"
            "\r\n"
            "\r\n"
            "--XyZ\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n"
            "X-Extra: spaced\r\n"
            "\r\n"
            "line1\r\nline2\r\n"
            "--XyZ--\r\n");
  EXPECT_EQ(multipartContentType("XyZ"), "multipart/form-data; boundary=XyZ");
}

TEST(MultipartForm, AcceptsBareLineFeeds) {
  auto form = parseMultipartForm(withLf(kUpload), "XyZ");
  ASSERT_TRUE(form) << form.error();
  MultipartForm expected = kUploadForm;
  // Line ends inside the content are kept as they arrived, and the LF before the delimiter is
  // dropped just as a CRLF would be.
  expected.files[0].second[0].content = "line1\nline2";
  EXPECT_EQ(*form, expected);
}

TEST(MultipartForm, BoundaryTextInsideContentIsContent) {
  // Only a line end followed by "--XyZ" and then padding, a line end or "--" is a delimiter;
  // a bare LF does not start one in a body whose delimiters use CRLF.
  const std::string contents[] = {
      "--XyZis how it begins", "a --XyZ b", "a\r\n--XyZz",  "a\r\n--XyZ-z",
      "a\n--XyZ\r\nb",         "a\r\n-XyZ", "\r\n\r\n--Xy",
  };
  for (const std::string& content : contents) {
    // The content starts right after the blank line, where a real delimiter would be recognised
    // too, so the first case also proves that "--XyZis" is not taken for one. The closing
    // delimiter needs no line end after it.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=v\r\n\r\n" + content + "\r\n--XyZ--";
    auto form = parseMultipartForm(body, "XyZ");
    ASSERT_TRUE(form) << form.error() << " for " << content;
    EXPECT_EQ(form->values, (Values{{"v", {content}}})) << content;
  }
}

TEST(MultipartForm, EmptyContentMayDirectlyPrecedeTheDelimiter) {
  // The blank line after the headers doubles as the line end before the delimiter.
  auto form = parseMultipartForm(
      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n--B\r\n"
      "Content-Disposition: form-data; name=b\r\n\r\n--B--",
      "B");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->values, (Values{{"a", {""}}, {"b", {""}}}));
}

// A part needs the form-data type and a non-empty name to be kept. The presence of a filename
// parameter makes it a file, even when its value is empty or it is given in the extended
// `filename*` form. A disposition that cannot be parsed, with an unclosed quote or a repeated
// name, drops the part without failing the form.
TEST(MultipartForm, ClassifiesPartsByTheirDisposition) {
  const std::pair<const char*, const char*> cases[] = {
      // disposition, "value" / "file" / "skipped"
      {"form-data; name=\"n\"", "value"},
      {"Form-Data; NAME=n", "value"},
      {"form-data; name=\"n\"; filename=\"\"", "file"},
      {"form-data; name=n; filename*=UTF-8''r%C3%A9sum%C3%A9.txt", "file"},
      {"form-data; filename=\"a.txt\"", "skipped"},
      {"form-data; name=\"\"", "skipped"},
      {"attachment; name=n", "skipped"},
      {"form-data; name=\"n", "skipped"},
      {"form-data; name=a; name=b", "skipped"},
      // An escaped control byte could not be written back when the form is encoded again.
      {"form-data; name=\"\\\x01\"", "skipped"},
      {"form-data; name=\"a\\\"b\"", "value"},
  };
  for (const auto& [disposition, kind] : cases) {
    // The second part has no headers and must be skipped in each case, so the counts below reflect
    // the first part alone.
    const std::string body = std::string("--B\r\nContent-Disposition: ") + disposition +
                             "\r\n\r\ndata\r\n--B\r\n\r\nno headers at all\r\n--B--\r\n";
    auto form = parseMultipartForm(body, "B");
    ASSERT_TRUE(form) << form.error() << " for " << disposition;
    // A string_view compares characters; comparing the two `const char*` directly would compare
    // addresses.
    const std::string_view k = kind;
    EXPECT_EQ(form->values.size(), k == "value" ? 1u : 0u) << disposition;
    EXPECT_EQ(form->files.size(), k == "file" ? 1u : 0u) << disposition;
  }
}

// Entries are grouped by name in order of first appearance, separately for fields and files. The
// parts a, f, b, a, a, f give the fields a = 1, 3 and b = 2, and the files f = X, Y and a = Z. The
// name "a" may therefore stand in both lists.
TEST(MultipartForm, RepeatedNamesKeepTheirOrder) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nX\r\n"
      "--B\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n"
      "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n3\r\n"
      "--B\r\nContent-Disposition: form-data; name=a; filename=z\r\n\r\nZ\r\n"
      "--B\r\nContent-Disposition: form-data; name=f; filename=y\r\n\r\nY\r\n"
      "--B--";
  auto form = parseMultipartForm(body, "B");
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->values, (Values{{"a", {"1", "3"}}, {"b", {"2"}}}));
  ASSERT_EQ(form->files.size(), 2u);
  EXPECT_EQ(form->files[0].first, "f");
  ASSERT_EQ(form->files[0].second.size(), 2u);
  EXPECT_EQ(form->files[0].second[0].content, "X");
  EXPECT_EQ(form->files[0].second[1].content, "Y");
  EXPECT_EQ(form->files[1].first, "a");
}

TEST(MultipartForm, EncodedFormsParseBackUnchanged) {
  // The `s` suffix keeps the leading NUL, at which a plain C string would end. The rest are near
  // misses for boundary "B", including a bare LF before "--B", which must stay content.
  const std::string binary = "\0\xff\r\n--Bx\r\n--B-x\n--B\r\n"s;
  const MultipartForm forms[] = {
      {"B", {}, {}},
      {"B", Values{{"a\"b\\c", {"", "two\r\nlines"}}, {"bin", {binary}}}, {}},
      {"simple boundary'()+_,-./:=?", Values{{"x", {"1"}}},
       Files{{"up",
              {FormFile{{{"Content-Disposition", "form-data; name=\"up\"; filename=\"a\""},
                         {"Content-Type", "application/octet-stream"}},
                        binary},
               FormFile{{{"Content-Disposition", "form-data; name=\"up\"; filename=\"\""}}, ""}}}}},
  };
  // Equality holds only because the sample part headers are already in the order the encoder
  // writes. Names with a quote or backslash come back intact only if the encoder's escaping
  // matches the parser's unescaping.
  for (const MultipartForm& form : forms) {
    auto encoded = encodeMultipartForm(form);
    ASSERT_TRUE(encoded) << encoded.error();
    auto parsed = parseMultipartForm(*encoded, form.boundary);
    ASSERT_TRUE(parsed) << parsed.error() << " for " << *encoded;
    EXPECT_EQ(*parsed, form) << *encoded;
  }
  // A form without parts is just the closing delimiter, and the loop above has shown that it
  // parses back as an empty form.
  EXPECT_EQ(*encodeMultipartForm(forms[0]), "--B--\r\n");
}

TEST(MultipartForm, RejectsMalformedBodies) {
  // A part that has begun but has no delimiter after it. Where the input stops decides the error:
  // inside the part it is "unexpected EOF", while after a bare "--B" with no line end the search
  // for the next part reports its own EOF.
  const std::string part = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx";
  const std::pair<std::string, std::string> cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"no delimiter\r\n--Bx\r\n--B", "multipart: NextPart: EOF"},
      {part, "unexpected EOF"},
      {part + "\r\n--B", "multipart: NextPart: EOF"},
      {part + "\r\n--B--junk\r\n", "multipart: expecting a new Part; got line \"--B--junk\""},
      {part + "\r\n--B x\r\n", "multipart: expecting a new Part; got line \"--B x\""},
      {"--B\r\nContent-Disposition: form-data; name=a\r\n", "unexpected EOF"},
      {"--B\r\nno colon\r\n\r\nx\r\n--B--", "malformed MIME header line: \"no colon\""},
      {"--B\r\nBad Name: v\r\n\r\nx\r\n--B--", "malformed MIME header line: \"Bad Name: v\""},
      {"--B\r\n: v\r\n\r\nx\r\n--B--", "malformed MIME header line: \": v\""},
      {"--B\r\n folded: v\r\n\r\nx\r\n--B--", "malformed MIME header initial line: \" folded: v\""},
  };
  // "--B--junk" and "--B x" differ from the "--Bx" kind: the boundary is followed by "--" or
  // padding, so the content ends there and the rest of the line is then an error.
  for (const auto& [body, reason] : cases) {
    auto form = parseMultipartForm(body, "B");
    ASSERT_FALSE(form) << body;
    EXPECT_EQ(form.error(), reason) << body;
  }
  // The body would match an empty boundary, since "--" plus nothing is "--", so the boundary
  // itself has to be refused.
  EXPECT_EQ(parseMultipartForm("--\r\n", "").error(), "missing boundary");

  // One part with 100,001 header lines, the disposition included. They are only 4 bytes each, so
  // the number of lines is what trips the limit.
  std::string manyHeaders = "--B\r\nContent-Disposition: form-data; name=a\r\n";
  for (int i = 0; i < 100000; ++i) manyHeaders += "h:\r\n";
  EXPECT_EQ(parseMultipartForm(manyHeaders + "\r\nx\r\n--B--", "B").error(),
            "multipart: too many header lines");
}

TEST(MultipartForm, FoldsContinuedHeaderLines) {
  auto form = parseMultipartForm(
      "--B\r\nContent-Disposition: form-data;\r\n\tname=f;\r\n  filename=a\r\n\r\nx\r\n--B--", "B");
  ASSERT_TRUE(form) << form.error();
  ASSERT_EQ(form->files.size(), 1u);
  // Each line break and the blanks after it become one space. Folding comes before the disposition
  // is read, or the name and filename on the continued lines would be missed and the part would
  // not be a file.
  EXPECT_EQ(form->files[0].second[0].partHeaders,
            (HeaderList{{"Content-Disposition", "form-data; name=f; filename=a"}}));
}

TEST(MultipartForm, LargeBodiesParseInOnePass) {
  // Many parts with distinct names, a disposition with very many parameters and content crowded
  // with near-delimiters: each would take quadratic time in a parser that rescans.
  std::string body;
  constexpr int kParts = 50000;
  for (int i = 0; i < kParts; ++i) {
    // The three line ends close the header, form the blank line and precede the next delimiter, so
    // each of these values is empty.
    body += "--B\r\nContent-Disposition: form-data; name=n" + std::to_string(i) + "\r\n\r\n\r\n";
  }
  // The last part carries 50000 extra parameters with distinct names, which a check for repeats
  // has to handle without comparing each against all the others.
  body += "--B\r\nContent-Disposition: form-data; name=many";
  for (int i = 0; i < kParts; ++i) body += "; p" + std::to_string(i) + "=v";
  // Filled with 13-byte blocks up to at least 1 MiB. The blocks hold pieces of a delimiter, and
  // "--b" differs from "--B" only in case, so a match that ignored case would cut the content
  // short.
  std::string crowded;
  while (crowded.size() < (1u << 20)) crowded += "\r\n--\r\n-B\r\n--b";
  body += "\r\n\r\n" + crowded + "\r\n--B--\r\n";

  auto form = parseMultipartForm(body, "B");
  ASSERT_TRUE(form) << form.error();
  ASSERT_EQ(form->values.size(), kParts + 1u);
  // Parts are numbered from 0, so the last empty one is n49999 at index 49999, and the crowded
  // part follows at index 50000.
  EXPECT_EQ(form->values[kParts - 1], (std::pair<std::string, std::vector<std::string>>{
                                          "n" + std::to_string(kParts - 1), {""}}));
  EXPECT_EQ(form->values[kParts].second, std::vector<std::string>{crowded});
}

// A boundary has 1 to 70 characters. A space is allowed inside but not at the end, where a reader
// would take it for the padding a delimiter line may carry.
TEST(MultipartEncode, RefusesBoundariesAWriterMayNotUse) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string(70, 'b'), std::nullopt},
      {"a b", std::nullopt},
      {"", "multipart: invalid boundary length"},
      {std::string(71, 'b'), "multipart: invalid boundary length"},
      {"a@b", "multipart: invalid boundary character"},
      {"a\"b", "multipart: invalid boundary character"},
      {"ab ", "multipart: invalid boundary character"},
  };
  // No reason in the table means that the encoder must accept the boundary.
  for (const auto& [boundary, reason] : cases) {
    auto encoded = encodeMultipartForm(MultipartForm{boundary, Values{{"a", {"1"}}}, {}});
    if (reason) {
      ASSERT_FALSE(encoded) << boundary;
      EXPECT_EQ(encoded.error(), *reason) << boundary;
    } else {
      EXPECT_TRUE(encoded) << boundary;
    }
  }
}

// Characters such as a space, ":", "=" and "?" may stand in a boundary but not in an unquoted
// parameter value, so those boundaries are quoted.
TEST(MultipartContentType, QuotesBoundariesThatAreNotTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"----WebKitFormBoundaryAbc123",
       "multipart/form-data; boundary=----WebKitFormBoundaryAbc123"},
      {"a b", "multipart/form-data; boundary=\"a b\""},
      {"a:b=c?", "multipart/form-data; boundary=\"a:b=c?\""},
  };
  for (auto [boundary, contentType] : cases) {
    EXPECT_EQ(multipartContentType(boundary), contentType);
    // Reading the header back must give the bare boundary, without the quotes.
    EXPECT_EQ(multipartBoundary(contentType), boundary);
  }
}

}  // namespace
}  // namespace sigproxy::http
