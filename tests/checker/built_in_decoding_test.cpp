// What a mail client decodes from a message is what the built-in check
// searches: a table of encodings, each holding the test string or a look-
// alike, fed whole, at every split point and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "checker/antivirus_test_string.h"
#include "checker/base64_line_decoder.h"
#include "checker/built_in_scanner.h"
#include "checker/encoded_words.h"
#include "checker/mime_walker.h"
#include "checker/quoted_printable_decoder.h"
#include "checker/signature_search.h"
#include "tests/checker/base64_model.h"

namespace checker {
namespace {

using testmodel::Base64;
using testmodel::Lines;
using testmodel::RecordingSink;

// The test string's bytes as quoted-printable with every byte written
// "=XX" in the given case (hand-written, not the decoder run backwards).
std::string AllHex(const std::string& text, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += '=';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Inserts `junk` after every `every` characters of `text`.
std::string Sprinkle(const std::string& text, size_t every, const std::string& junk) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 0 && i % every == 0) {
      out += junk;
    }
    out += text[i];
  }
  return out;
}

std::string Part(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body + "\r\n";
}

struct Case {
  const char* name;
  std::string message;
  const char* finding;  // nullptr: clean
};

std::vector<Case> Cases() {
  const std::string& sig = AntivirusTestString();
  std::string nearMiss = sig;
  nearMiss[40] = 'x';
  const std::string b64 = Base64(sig);
  const std::string top = "From: a@example.org\r\nTo: b@example.org\r\nSubject: t\r\n";
  const std::string b64Part =
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n";
  const std::string qpPart =
      "Content-Type: text/plain\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n";
  auto multipart = [&](const std::string& boundary, const std::string& parts) {
    return top + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
           "\"\r\n\r\npreamble\r\n" + parts + "--" + boundary + "--\r\nepilogue\r\n";
  };
  auto part = [](const std::string& boundary, const std::string& headers, const std::string& body) {
    return "--" + boundary + "\r\n" + Part(headers, body);
  };
  // The test string split in two after "X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-".
  const std::string head = sig.substr(0, 34);
  const std::string tail = sig.substr(34);
  const std::string attached =
      "From: c@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=in\r\n\r\n" +
      part("in", b64Part, Lines(b64, 76, "\r\n")) + "--in--\r\n";
  const char* b64F = BuiltInScanner::kBase64Finding;
  const char* qpF = BuiltInScanner::kQuotedPrintableFinding;
  const char* wordF = BuiltInScanner::kEncodedWordFinding;
  const char* msgF = BuiltInScanner::kAttachedMessageFinding;
  return {
      // base64 a client decodes though the line decoder alone would not.
      {"base64 with a blank at line ends", top + Part(b64Part, Lines(b64, 20, " \r\n")), b64F},
      {"base64 with one '!'", top + Part(b64Part, b64.substr(0, 30) + "!" + b64.substr(30)), b64F},
      {"base64 with junk everywhere", top + Part(b64Part, Sprinkle(b64, 3, "!*")), b64F},
      {"base64 lines of odd lengths", top + Part(b64Part, Lines(b64, 7, "\r\n") + " "), b64F},
      {"base64 bare LF and tabs", top + Part(b64Part, Lines(Sprinkle(b64, 5, "\t"), 9, "\n")),
       b64F},
      {"base64 without padding", top + Part(b64Part, Base64(sig + "a").substr(0, 91)), b64F},
      {"base64 in two padded pieces", top + Part(b64Part, Base64(head) + "\r\n" + Base64(tail)),
       b64F},
      {"base64 of a near miss", top + Part(b64Part, Lines(Base64(nearMiss), 20, " \r\n")), nullptr},
      {"base64 undeclared with a blank", top + "\r\n" + Lines(b64, 20, " \r\n"), nullptr},
      // quoted-printable
      {"quoted-printable =3D-style hex", top + Part(qpPart, AllHex(sig, false)), qpF},
      {"quoted-printable lower-case hex", top + Part(qpPart, AllHex(sig, true)), qpF},
      {"quoted-printable soft line breaks", top + Part(qpPart, Sprinkle(sig, 10, "=\r\n") + "\r\n"),
       qpF},
      {"quoted-printable soft breaks with blanks and LF",
       top + Part(qpPart, Sprinkle(sig, 10, "= \t\n")), qpF},
      {"quoted-printable broken escape then the string",
       top + Part(qpPart, "==" + AllHex(sig.substr(0, 1), false) + sig.substr(1)), qpF},
      {"quoted-printable hard break inside", top + Part(qpPart, head + "\r\n" + tail), nullptr},
      {"quoted-printable text not declared", top + "\r\n" + Sprinkle(sig, 10, "=\r\n"), nullptr},
      // RFC 2047 encoded words
      {"B word in Subject",
       "Subject: =?utf-8?B?" + b64 + "?=\r\nFrom: a@example.org\r\n\r\nhello\r\n", wordF},
      {"Q word in Subject",
       "Subject: =?us-ascii?Q?" + AllHex(sig.substr(0, 10), true) + sig.substr(10) +
           "?=\r\n\r\nhello\r\n",
       wordF},
      {"two words folded in From",
       "From: =?utf-8?b?" + Base64(head) + "?=\r\n =?ISO-8859-1?q?" + tail +
           "?= <a@example.org>\r\n\r\nhello\r\n",
       wordF},
      {"word and text joined",
       "Subject: " + head + "=?utf-8?Q?" + tail.substr(0, 5) + "?=" + tail.substr(5) +
           "\r\n\r\nx\r\n",
       wordF},
      {"Q underscores are blanks", "Subject: =?utf-8?Q?" + Sprinkle(sig, 10, "_") + "?=\r\n\r\n",
       nullptr},
      {"blank between a word and text stays",
       "Subject: =?utf-8?Q?" + head + "?= " + tail + "\r\n\r\nx\r\n", nullptr},
      {"word in the body is text", top + "\r\n=?utf-8?B?" + b64 + "?=\r\n", nullptr},
      {"one header line alone (a kept field)", "Subject: =?utf-8?B?" + b64 + "?=\r\n", wordF},
      {"word in a part's header",
       multipart(
           "b1",
           part("b1", "Content-Type: text/plain\r\nContent-Description: =?x?B?" + b64 + "?=\r\n",
                "hi")),
       wordF},
      // multiparts and attached messages
      {"multipart with a base64 part",
       multipart("b1", part("b1", "Content-Type: text/plain\r\n", "hi") +
                           part("b1", b64Part, Lines(Sprinkle(b64, 11, " "), 50, "\r\n"))),
       b64F},
      {"multipart with a quoted-printable part",
       multipart("b1", part("b1", qpPart, Sprinkle(sig, 9, "=\r\n"))), qpF},
      {"digest part is a message by default",
       top + "Content-Type: multipart/digest; boundary=d\r\n\r\n" +
           part("d", "", "Subject: x\r\n" + b64Part + "\r\n" + Lines(b64, 10, " \r\n")) +
           "--d--\r\n",
       b64F},
      {"boundary split of the string",
       multipart("b1", part("b1", b64Part, Base64(head)) + part("b1", b64Part, Base64(tail))),
       nullptr},
      {"attached message with a base64 attachment",
       multipart("out", part("out", "Content-Type: text/plain\r\n", "see attached") +
                            part("out", "Content-Type: message/rfc822\r\n", attached)),
       b64F},
      {"attached message itself base64",
       multipart(
           "out",
           part("out", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n",
                Lines(Base64(attached), 76, "\r\n"))),
       b64F},
      {"attached message base64 holding the string plainly",
       multipart(
           "out",
           part("out", "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n",
                Lines(Base64("Subject: x\r\n\r\n" + sig), 76, " \r\n"))),
       msgF},
      {"attached message holding a Q word",
       top + "Content-Type: message/rfc822\r\n\r\nSubject: =?a?Q?" + AllHex(sig, false) +
           "?=\r\n\r\nx\r\n",
       wordF},
      // Structures clients would not decode that way.
      {"base64 part after the closing delimiter",
       multipart("b1", part("b1", "Content-Type: text/plain\r\n", "hi")) + "--b2\r\n" + b64Part +
           "\r\n" + Lines(b64, 20, " \r\n"),
       nullptr},
      {"no boundary parameter",
       top + "Content-Type: multipart/mixed\r\n" + b64Part + "\r\n" + Lines(b64, 20, " \r\n"),
       nullptr},
  };
}

TEST(BuiltInDecodingTest, EachEncodingAsAClientDecodesIt) {
  for (const Case& c : Cases()) {
    const ScanOutcome outcome = BuiltInScanner().Scan(StringBlockReader(c.message));
    if (c.finding == nullptr) {
      EXPECT_EQ(outcome.verdict, CheckVerdict::kClean) << c.name << ": " << outcome.detail;
    } else {
      EXPECT_EQ(outcome.verdict, CheckVerdict::kInfected) << c.name;
      EXPECT_EQ(outcome.detail, c.finding) << c.name;
    }
  }
}

bool FoundInPieces(const std::string& message, const std::vector<size_t>& cuts) {
  SignatureSearch search;
  size_t at = 0;
  for (const size_t cut : cuts) {
    search.Feed(std::string_view(message).substr(at, cut - at));
    at = cut;
  }
  search.Feed(std::string_view(message).substr(at));
  search.Finish();
  return search.Found();
}

TEST(BuiltInDecodingTest, EverySplitPointAndByteByByte) {
  for (const Case& c : Cases()) {
    const bool infected = c.finding != nullptr;
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      ASSERT_EQ(FoundInPieces(c.message, {cut}), infected) << c.name << " cut at " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.message.size(); ++i) {
      everyByte.push_back(i);
    }
    EXPECT_EQ(FoundInPieces(c.message, everyByte), infected) << c.name << " byte by byte";
  }
}

// Nesting deeper than the walker follows: the string in plain text is
// still found by the raw search, and a part within the bound is decoded.
TEST(BuiltInDecodingTest, DepthIsBounded) {
  const std::string b64Part =
      "Content-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Lines(Base64(AntivirusTestString()), 20, " \r\n");
  auto nest = [&](int levels) {
    std::string inner = b64Part;
    for (int i = 0; i < levels; ++i) {
      const std::string b = "b" + std::to_string(i);
      inner = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + inner +
              "\r\n--" + b + "--\r\n";
    }
    return inner;
  };
  EXPECT_TRUE(FoundInPieces(nest(MimeWalker::kMaxDepth - 1), {}));
  // One level more than followed: searched as it is, where the blanks hide it.
  EXPECT_FALSE(FoundInPieces(nest(MimeWalker::kMaxDepth + 1), {}));
  EXPECT_TRUE(FoundInPieces(nest(MimeWalker::kMaxDepth + 1) + AntivirusTestString(), {}));
}

TEST(Base64DecoderTest, IgnoresWhatIsOutsideTheAlphabet) {
  const struct {
    const char* name;
    std::string text;
    std::string decoded;
  } cases[] = {
      {"plain", "QUJD", "ABC"},
      {"blanks and line ends", "Q U\r\nJ\tD\r\n", "ABC"},
      {"junk", "Q!U*J-D", "ABC"},
      {"quantum across lines", "QU\r\nJDRE\r\nVG", "ABCDEF"},
      {"padding", "QUI=", "AB"},
      {"padding then more joins on", "QQ==QUI=", "AAB"},
      {"lone '=' ignored", "Q=UJD", "ABC"},
      {"unpadded end", "QUJDRA", "ABCD"},
      {"single character dropped", "QUJDR", "ABC"},
      {"bytes from 0x80 on ignored", "QU\xc3\xa9JD", "ABC"},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      RecordingSink sink;
      Base64Decoder decoder(&sink);
      decoder.Feed(std::string_view(c.text).substr(0, cut));
      decoder.Feed(std::string_view(c.text).substr(cut));
      decoder.Finish();
      std::string joined;
      for (const std::string& s : sink.Stretches()) {
        joined += s;
      }
      ASSERT_EQ(joined, c.decoded) << c.name << " cut at " << cut;
    }
  }
  // Long input against the hand-written encoder.
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes += static_cast<char>(i * 7 + i / 256);
  }
  RecordingSink sink;
  Base64Decoder decoder(&sink);
  decoder.Feed(Lines(Base64(bytes), 61, " \r\n"));
  decoder.Finish();
  std::string joined;
  for (const std::string& s : sink.Stretches()) {
    joined += s;
  }
  EXPECT_EQ(joined, bytes);
}

TEST(QuotedPrintableDecoderTest, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::string decoded;
  } cases[] = {
      {"plain", "a b\r\n", "a b\r\n"},
      {"hex", "a=3Db=3d", "a=b="},
      {"soft break CRLF", "ab=\r\ncd", "abcd"},
      {"soft break LF", "ab=\ncd", "abcd"},
      {"soft break with blanks", "ab= \t\r\ncd", "abcd"},
      {"broken soft break", "ab=  x", "ab=x"},
      {"not hex", "a=zz", "a=zz"},
      {"one hex digit", "a=4x", "a=4x"},
      {"double equals", "==41", "=A"},
      {"equals at the end", "ab=", "ab="},
      {"hex digit at the end", "ab=4", "ab=4"},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      RecordingSink sink;
      QuotedPrintableDecoder decoder(&sink);
      decoder.Feed(std::string_view(c.text).substr(0, cut));
      decoder.Feed(std::string_view(c.text).substr(cut));
      decoder.Finish();
      std::string joined;
      for (const std::string& s : sink.Stretches()) {
        joined += s;
      }
      ASSERT_EQ(joined, c.decoded) << c.name << " cut at " << cut;
    }
  }
}

TEST(EncodedWordsTest, Cases) {
  const struct {
    const char* name;
    std::string value;
    std::string decoded;
  } cases[] = {
      {"none", "hello world", "hello world"},
      {"B word", "=?utf-8?B?QUJD?=", "ABC"},
      {"b word lower case", "=?utf-8?b?QUJD?=", "ABC"},
      {"Q word", "=?iso-8859-1?Q?a_b=3Dc=3d?=", "a b=c="},
      {"text around", "Re: =?x?Q?ab?= end", "Re: ab end"},
      {"blanks between words dropped", "=?x?Q?ab?= \r\n\t=?x?B?Y2Q=?=", "abcd"},
      {"blank before text kept", "=?x?Q?ab?= cd", "ab cd"},
      {"word inside a word", "x=?x?Q?ab?=y", "xaby"},
      {"language in charset", "=?utf-8*en?Q?ab?=", "ab"},
      {"unknown encoding", "=?x?Z?ab?=", "=?x?Z?ab?="},
      {"not closed", "=?x?Q?ab", "=?x?Q?ab"},
      {"B with junk", "=?x?B?QU!JD?=", "ABC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeEncodedWords(c.value), c.decoded) << c.name;
  }
}

}  // namespace
}  // namespace checker
