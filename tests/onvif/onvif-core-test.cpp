// SPDX-License-Identifier: Apache-2.0
// The request path of wsfocus-onvif without HTTP: the envelope parser, the
// digest check against a real client's request, xs:float reading and
// writing, the fault writer, the authentication rules and the replay cache,
// and requests answered before any library call.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "hostile-documents.h"
#include "named-rows.h"
#include "numbers.h"
#include "service.h"
#include "soap.h"
#include "temp-dir.h"

namespace {

using named_rows::by_name;
using named_rows::PrintTo;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::string_literals;

// The start tag binds the prefix s, so header text passed to envelope() can write s:mustUnderstand
// without declaring it. It is kept apart from envelope() for the rows that build an envelope
// without a header, without a body or without its end tags.
constexpr char kSoapOpen[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";

// Body and header go in as raw markup with nothing escaped, which is how rows place comments,
// CDATA or undeclared prefixes inside an otherwise sound envelope. The Header element is written
// even when header is empty, so a document with no Header at all has to be put together from
// kSoapOpen.
std::string envelope(const std::string &body, const std::string &header = "") {
  return std::string(kSoapOpen) + "<s:Header>" + header + "</s:Header><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// ---- Numbers

struct FloatText {
  const char *name;
  const char *text;
  bool valid;
  // A text too large for a float counts as valid with an infinite value, so valid does not mean
  // finite.
  float value;  // when valid and not NaN
};

class ParseFloat : public ::testing::TestWithParam<FloatText> {};

// The validity check is an ASSERT, so a row whose verdict is wrong stops there and its stored
// value is never compared. A refused text has no further expectation: this test does not say what
// the reader leaves in value.
TEST_P(ParseFloat, TakesTheXsFloatLexicalSpaceOnly) {
  const FloatText &row = GetParam();
  // No row expects -7, so a reader that reports success without storing anything fails the
  // comparison below instead of passing by luck.
  float value = -7;
  ASSERT_EQ(onvif::parse_xs_float(row.text, &value), row.valid) << '"' << row.text << '"';
  // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct result; this row
  // needs isnan on both sides.
  if (row.valid && std::isnan(row.value)) {
    EXPECT_TRUE(std::isnan(value));
  } else if (row.valid) {
    EXPECT_EQ(value, row.value);
  }
}

// The refused rows include spellings that C's strtof takes, such as "nan", "inf", "Infinity" and
// "0x10", so a reader that hands the text straight to it fails here. "1e40" lies past the largest
// float, about 3.4e38, and is expected to become infinity, not an error. White space is dropped at
// the ends but refused inside, as in "1 2".
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFloat,
    ::testing::Values(
        FloatText{"integer", "1", true, 1}, FloatText{"negative", "-1.5", true, -1.5f},
        FloatText{"plus_fraction_only", "+.5", true, 0.5f},
        FloatText{"trailing_point", "5.", true, 5}, FloatText{"exponent", "1e-05", true, 1e-05f},
        FloatText{"upper_exponent", "2.5E3", true, 2500},
        FloatText{"collapsed_whitespace", " \n\t0.25 \r\n", true, 0.25f},
        FloatText{"nan", "NaN", true, NAN}, FloatText{"inf", "INF", true, INFINITY},
        FloatText{"plus_inf", "+INF", true, INFINITY},
        FloatText{"minus_inf", "-INF", true, -INFINITY},
        FloatText{"beyond_float_range", "1e40", true, INFINITY}, FloatText{"empty", "", false, 0},
        FloatText{"blank", "  ", false, 0}, FloatText{"lower_nan", "nan", false, 0},
        FloatText{"NAN", "NAN", false, 0}, FloatText{"lower_inf", "inf", false, 0},
        FloatText{"infinity", "Infinity", false, 0}, FloatText{"hex", "0x10", false, 0},
        FloatText{"bare_exponent", "1e", false, 0}, FloatText{"two_points", "1.2.3", false, 0},
        FloatText{"two_signs", "--1", false, 0}, FloatText{"decimal_comma", "1,5", false, 0},
        FloatText{"exponent_only", "e5", false, 0}, FloatText{"point_only", ".", false, 0},
        FloatText{"inner_space", "1 2", false, 0}, FloatText{"trailing_letter", "1.5f", false, 0},
        FloatText{"arabic_digit", "\xd9\xa1", false, 0}),
    by_name);

// The text is compared exactly, so each row fixes one spelling and not merely a value that reads
// back equal.
struct FloatOut {
  const char *name;
  float value;
  const char *text;
};

class FormatFloat : public ::testing::TestWithParam<FloatOut> {};

// Checks two things: the exact spelling, and that parse_xs_float returns the same float from it.
// The second ties writer and reader together, so changing the accepted syntax of one can fail this
// test through the other.
TEST_P(FormatFloat, WritesPlainDecimalsThatReadBack) {
  const FloatOut &row = GetParam();
  std::string text = onvif::format_xs_float(row.value);
  EXPECT_EQ(text, row.text);
  // xs:float does allow an exponent; this writer is held to the stricter rule of having none. The
  // special values pass as well, since "NaN", "INF" and "-INF" hold no lower-case e.
  EXPECT_THAT(text, Not(HasSubstr("e")));
  float back = 0;
  ASSERT_TRUE(onvif::parse_xs_float(text, &back));
  if (std::isnan(row.value)) {
    EXPECT_TRUE(std::isnan(back));
  } else {
    EXPECT_EQ(back, row.value);
  }
}

// The digits are the fewest that read back to the same float, padded with zeros instead of an
// exponent. 0.1f gives "0.1", not the longer decimal expansion of the stored value, and 3e38f
// gives a 3 with 38 zeros. 1e-45f is stored as the smallest subnormal, nearer 1.4e-45, yet one
// digit in the 45th decimal place is enough to read it back.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatFloat,
    ::testing::Values(FloatOut{"zero", 0.0f, "0"}, FloatOut{"one", 1.0f, "1"},
                      FloatOut{"tenth", 0.1f, "0.1"}, FloatOut{"small", 1e-05f, "0.00001"},
                      FloatOut{"negative", -12.5f, "-12.5"}, FloatOut{"hundred", 100.0f, "100"},
                      FloatOut{"seven_digits", 1234567.0f, "1234567"},
                      FloatOut{"eight_tenths", 0.8f, "0.8"},
                      FloatOut{"large", 3e38f, "300000000000000000000000000000000000000"},
                      FloatOut{"smallest_normal", 1.17549435e-38f,
                               "0.000000000000000000000000000000000000011754944"},
                      FloatOut{"smallest_subnormal", 1e-45f,
                               "0.000000000000000000000000000000000000000000001"},
                      FloatOut{"nan", NAN, "NaN"}, FloatOut{"inf", INFINITY, "INF"},
                      FloatOut{"minus_inf", -INFINITY, "-INF"}),
    by_name);

struct DateTimeText {
  const char *name;
  const char *text;
  bool valid;
  // Microseconds since the Unix epoch, in UTC. Refused rows put 0 here, and the test does not look
  // at it.
  gint64 unix_us;  // when valid
};

class ParseDateTime : public ::testing::TestWithParam<DateTimeText> {};

// Catches a reader of all ISO 8601 (GLib's) where a UsernameToken's
// Created must be an xs:dateTime: other spellings of a time are refused.
TEST_P(ParseDateTime, TakesTheXsDateTimeLexicalSpaceOnly) {
  const DateTimeText &row = GetParam();
  // -7 marks the result as untouched: a refused text must leave it so, and no accepted row expects
  // that value.
  gint64 unix_us = -7;
  std::string why;
  ASSERT_EQ(onvif::parse_xs_date_time(row.text, &unix_us, &why), row.valid) << why;
  if (row.valid) {
    EXPECT_EQ(unix_us, row.unix_us);
  } else {
    // A refusal must leave the caller's time alone and give a reason. The reason matters beyond
    // this test, because authentication appends it to its own message, as the
    // created_in_basic_format row of AuthRefuses shows.
    EXPECT_EQ(unix_us, -7);
    EXPECT_FALSE(why.empty());
  }
}

// 2027-01-15T08:00:00Z, a Friday of the second ISO week.
constexpr gint64 kFriday = 1800000000LL * G_USEC_PER_SEC;

// The offset is subtracted to reach UTC: 09:30 at +01:30, 00:00 at -08:00 and 22:00 at +14:00 are
// all 08:00Z. Digits beyond microseconds are cut, not rounded: .1234567891234 gives 123456, where
// rounding would give 123457. A time with no zone is read as UTC. Hour 24, second 60 and a
// five-digit year are expected to be refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDateTime,
    ::testing::Values(
        DateTimeText{"utc", "2027-01-15T08:00:00Z", true, kFriday},
        DateTimeText{"fraction", "2027-01-15T08:00:00.000250Z", true, kFriday + 250},
        DateTimeText{"fraction_beyond_us", "2027-01-15T08:00:00.1234567891234Z", true,
                     kFriday + 123456},
        DateTimeText{"offset", "2027-01-15T09:30:00+01:30", true, kFriday},
        DateTimeText{"negative_offset", "2027-01-15T00:00:00-08:00", true, kFriday},
        DateTimeText{"largest_offset", "2027-01-15T22:00:00+14:00", true, kFriday},
        DateTimeText{"no_zone_as_utc", "2027-01-15T08:00:00", true, kFriday},
        DateTimeText{"collapsed_whitespace", " \n2027-01-15T08:00:00Z\t", true, kFriday},
        DateTimeText{"leap_day", "2028-02-29T00:00:00Z", true, 1835395200LL * G_USEC_PER_SEC},
        DateTimeText{"basic_format", "20270115T080000Z", false, 0},
        DateTimeText{"week_date", "2027-W02-5T08:00:00Z", false, 0},
        DateTimeText{"ordinal_date", "2027-015T08:00:00Z", false, 0},
        DateTimeText{"hour_24", "2027-01-14T24:00:00Z", false, 0},
        DateTimeText{"second_60", "2027-01-15T07:59:60Z", false, 0},
        DateTimeText{"no_seconds", "2027-01-15T08:00Z", false, 0},
        DateTimeText{"space_for_t", "2027-01-15 08:00:00Z", false, 0},
        DateTimeText{"lower_case", "2027-01-15t08:00:00z", false, 0},
        DateTimeText{"offset_without_colon", "2027-01-15T09:00:00+0100", false, 0},
        DateTimeText{"offset_beyond_14", "2027-01-15T23:00:00+15:00", false, 0},
        DateTimeText{"empty_fraction", "2027-01-15T08:00:00.Z", false, 0},
        DateTimeText{"february_29_of_2027", "2027-02-29T08:00:00Z", false, 0},
        DateTimeText{"month_13", "2027-13-01T08:00:00Z", false, 0},
        DateTimeText{"two_digit_year", "27-01-15T08:00:00Z", false, 0},
        DateTimeText{"five_digit_year", "12027-01-15T08:00:00Z", false, 0},
        DateTimeText{"year_zero", "0000-01-15T08:00:00Z", false, 0},
        DateTimeText{"arabic_digit", "2027-01-15T08:00:0\xd9\xa1Z", false, 0},
        DateTimeText{"trailing_text", "2027-01-15T08:00:00Zx", false, 0},
        DateTimeText{"empty", "", false, 0}),
    by_name);

// ---- The envelope parser

struct EnvelopeCase {
  const char *name;
  // Rows that parse carry GetSystemDateAndTime as their operation, because the test checks for
  // that element and no other.
  std::string body;
  bool parses;
  onvif::FaultCode code;
  // One subcode at most can be stated here. The test compares it with the whole list, so an extra
  // subcode in the fault fails the row.
  const char *subcode;  // "" for none
};

class ParseEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

// Counts what libxml2 writes to this thread's generic error handler, which
// is stderr by default: the service's log.
void count_message(void *count, const char *, ...) {
  // The context is the pointer given to xmlSetGenericErrorFunc, here the test's own counter. The
  // message is dropped; the count alone decides.
  ++*static_cast<int *>(count);
}

// Each body is parsed once with libxml2's generic error output diverted to a counter. An accepted
// body must give the expected operation element; a refused one must give the exact fault code and
// subcode, since those decide what the client is told.
TEST_P(ParseEnvelope, AcceptsSoap12AndRefusesTheRest) {
  const EnvelopeCase &row = GetParam();
  onvif::Envelope parsed;
  onvif::Fault fault;
  int messages = 0;
  xmlSetGenericErrorFunc(&messages, count_message);
  bool parses = onvif::parse_envelope(row.body, &parsed, &fault);
  // A null handler restores libxml2's default. This has to happen before the ASSERT below can
  // leave the function, because the handler's context points at a local variable that would be
  // gone when a later test made libxml2 report something.
  xmlSetGenericErrorFunc(nullptr, nullptr);
  // Whatever the body, nothing of it reaches the log.
  EXPECT_EQ(messages, 0);
  ASSERT_EQ(parses, row.parses) << fault.detail;
  if (row.parses) {
    EXPECT_TRUE(onvif::is_element(parsed.operation, onvif::kDeviceNs, "GetSystemDateAndTime"));
    return;
  }
  EXPECT_EQ(fault.code, row.code);
  // An empty subcode in the row asserts that the fault has none; it does not mean that the subcode
  // goes unchecked.
  if (row.subcode[0] == '\0') {
    EXPECT_TRUE(fault.subcodes.empty());
  } else {
    EXPECT_EQ(fault.subcodes, std::vector<std::string>{row.subcode});
  }
}

// More attributes than one start tag may hold, as their text.
const std::string kCrowdedUnits = hostile::counted(" b%zu='%zu'", 2 * hostile::kAttributesPerTag);
// The tag is left open so that a row can add attributes and close it itself.
constexpr char kDateAndTimeTag[] =
    "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";

// text in UTF-16LE after its byte order mark.
std::string utf16(const std::string &text) {
  // The converted length is needed because ASCII characters in UTF-16LE have a zero high byte.
  // Building the string from the pointer alone would stop after the first "<".
  gsize length = 0;
  g_autofree gchar *converted = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-16LE",
                                          "UTF-8", nullptr, &length, nullptr);
  return "\xff\xfe" + std::string(converted, length);
}

// A header block of no known namespace, with this env:mustUnderstand.
std::string trace(const std::string &must_understand) {
  // The value is pasted into the attribute as it stands, so rows can try spellings such as "TRUE",
  // an empty value or one with white space around it. The prefix s comes from the envelope around
  // the block.
  return "<x:Trace xmlns:x=\"urn:x\" s:mustUnderstand=\"" + must_understand + "\"/>";
}

// It carries its own default namespace declaration, so it can stand in any envelope whatever
// prefixes that uses. The attribute limit rows count this kind of declaration as one of the tag's
// attributes.
const std::string kOperation =
    "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// Where possible a refused row breaks one rule in a body that is otherwise sound:
// doctype_system_only and over_64_kib hold a normal operation, so the DOCTYPE or the size alone
// must refuse them. Security may be marked mandatory because it is understood, while an unknown
// block may not. With a limit of 64, attributes_at_the_limit has 63 attributes plus the xmlns
// declaration and parses; one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseEnvelope,
    ::testing::Values(
        EnvelopeCase{"plain", envelope(kOperation), true, {}, ""},
        EnvelopeCase{"other_prefixes",
                     "<?xml version=\"1.0\"?><soap-env:Envelope "
                     "xmlns:soap-env=\"http://www.w3.org/2003/05/soap-envelope\" "
                     "xmlns:ns0=\"http://www.onvif.org/ver10/device/wsdl\"><soap-env:Body>"
                     "<!-- a comment -->\n <ns0:GetSystemDateAndTime/></soap-env:Body>"
                     "</soap-env:Envelope>",
                     true,
                     {},
                     ""},
        EnvelopeCase{"no_header",
                     std::string(kSoapOpen) + "<s:Body>" + kOperation + "</s:Body></s:Envelope>",
                     true,
                     {},
                     ""},
        EnvelopeCase{"security_must_understand",
                     envelope(kOperation,
                              "<wsse:Security s:mustUnderstand=\"1\" xmlns:wsse=\"http://docs."
                              "oasis-open.org/wss/2004/01/"
                              "oasis-200401-wss-wssecurity-secext-1.0.xsd\"/>"),
                     true,
                     {},
                     ""},
        EnvelopeCase{"optional_header_block", envelope(kOperation, trace("0")), true, {}, ""},
        EnvelopeCase{"doctype_external_entity",
                     "<!DOCTYPE s:Envelope [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                         envelope("<x>&e;</x>"),
                     false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"doctype_entity_expansion",
                     "<!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                     "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
                     "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
                         envelope("<x>&c;&c;&c;</x>"),
                     false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{
            "doctype_system_only",
            "<!DOCTYPE s:Envelope SYSTEM \"http://127.0.0.1:9/x.dtd\">" + envelope(kOperation),
            false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"undefined_entity", envelope("<x>&e;</x>"), false, onvif::FaultCode::sender,
                     "WellFormed"},
        EnvelopeCase{"unclosed", std::string(kSoapOpen) + "<s:Body>", false,
                     onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"empty", "", false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{
            "not_in_its_declared_encoding",
            "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + envelope("<x>\xff\xfe\xff\xfe</x>"),
            false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"undeclared_prefix", envelope("<tds:GetSystemDateAndTime/>"), false,
                     onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"over_64_kib", envelope(kOperation + std::string(64 * 1024, ' ')), false,
                     onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"soap_1_1",
                     "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>" +
                         kOperation + "</e:Body></e:Envelope>",
                     false, onvif::FaultCode::version_mismatch, ""},
        EnvelopeCase{"not_an_envelope", kOperation, false, onvif::FaultCode::version_mismatch, ""},
        EnvelopeCase{"no_body", std::string(kSoapOpen) + "<s:Header/></s:Envelope>", false,
                     onvif::FaultCode::sender, "Tag"},
        EnvelopeCase{"empty_body", envelope(""), false, onvif::FaultCode::sender, "Tag"},
        EnvelopeCase{
            "header_after_body",
            std::string(kSoapOpen) + "<s:Body>" + kOperation + "</s:Body><s:Header/></s:Envelope>",
            false, onvif::FaultCode::sender, "Tag"},
        EnvelopeCase{"unknown_mandatory_header", envelope(kOperation, trace("true")), false,
                     onvif::FaultCode::must_understand, ""},
        EnvelopeCase{"must_understand_collapsed", envelope(kOperation, trace(" 1\n")), false,
                     onvif::FaultCode::must_understand, ""},
        // mustUnderstand is an xs:boolean: no other spelling is read as
        // either value.
        EnvelopeCase{"must_understand_upper_case", envelope(kOperation, trace("TRUE")), false,
                     onvif::FaultCode::sender, "InvalidArgVal"},
        EnvelopeCase{"must_understand_empty", envelope(kOperation, trace("")), false,
                     onvif::FaultCode::sender, "InvalidArgVal"},
        EnvelopeCase{"security_must_understand_yes",
                     envelope(kOperation,
                              "<wsse:Security s:mustUnderstand=\"yes\" xmlns:wsse=\"http://docs."
                              "oasis-open.org/wss/2004/01/"
                              "oasis-200401-wss-wssecurity-secext-1.0.xsd\"/>"),
                     false, onvif::FaultCode::sender, "InvalidArgVal"},
        // Attributes are counted in start tags only, and there to the limit
        // with the operation's namespace declaration.
        EnvelopeCase{"attributes_at_the_limit",
                     hostile::in_the_operation_tag(
                         hostile::counted(hostile::kAttribute, hostile::kAttributesPerTag - 1)),
                     true,
                     {},
                     ""},
        EnvelopeCase{"attributes_past_the_limit",
                     hostile::in_the_operation_tag(hostile::counted(hostile::kAttribute,
                                                                    hostile::kAttributesPerTag)),
                     false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{
            "crowded_tags_in_comment_cdata_pi_and_value",
            envelope("<!-- <a" + kCrowdedUnits + "> --><?pi <a" + kCrowdedUnits + "> ?>" +
                         std::string(kDateAndTimeTag) + " a=\"'" + kCrowdedUnits + "'/>\"/>",
                     "<x:h xmlns:x=\"urn:x\"><![CDATA[<a" + kCrowdedUnits + ">]]></x:h>"),
            true,
            {},
            ""},
        // Read as UTF-8 whatever it says, so that the count sees what
        // libxml2 parses: markup in UTF-16 is no markup.
        EnvelopeCase{"utf16_with_crowded_tag",
                     utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
                           hostile::in_the_operation_tag(kCrowdedUnits)),
                     false, onvif::FaultCode::sender, "WellFormed"},
        EnvelopeCase{"two_operations", envelope(kOperation + kOperation), false,
                     onvif::FaultCode::sender, "Tag"}),
    by_name);

// ---- The fault writer

struct FaultCase {
  const char *name;
  onvif::Fault fault;
  unsigned status;
  // The env: prefix is part of the expected text, because the code is a QName written as element
  // content.
  const char *code;
};

class WriteFault : public ::testing::TestWithParam<FaultCase> {};

// The text of the elements along path (local names), each the first of its
// name in the SOAP 1.2 namespace.
std::string soap_text(xmlDoc *doc, std::vector<const char *> path) {
  // The path starts below the root, and the root's own name is not checked here.
  xmlNode *node = xmlDocGetRootElement(doc);
  for (const char *name : path) {
    xmlNode *next = nullptr;
    for (xmlNode *child : onvif::element_children(node)) {
      // Once a match is found the later ones are passed over, so of two Subcode siblings only the
      // first would be seen.
      if (next == nullptr && onvif::is_element(child, onvif::kSoapNs, name)) {
        next = child;
      }
    }
    if (next == nullptr) {
      // A marker naming the missing step is returned instead of an empty text, so the failed
      // comparison shows where the path broke off, and an absent element cannot pass for an empty
      // one.
      return "<missing " + std::string(name) + ">";
    }
    node = next;
  }
  return onvif::text_of(node);
}

// The written fault is parsed again and read through its elements, so the test does not depend on
// layout or on how characters were escaped. The raw text is searched only for what soap_text
// cannot see, namely an attribute and a namespace declaration.
TEST_P(WriteFault, WritesTheCodeChainReasonAndStatus) {
  const FaultCase &row = GetParam();
  EXPECT_EQ(onvif::fault_http_status(row.fault), row.status);
  std::string text = onvif::write_fault(row.fault);
  onvif::DocPtr doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET));
  // Stops the test when the output is not well-formed, since the lookups below need a document.
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(soap_text(doc.get(), {"Body", "Fault", "Code", "Value"}), row.code);
  // Subcodes are nested, not listed side by side, and the path grows to follow them. For
  // InvalidArgVal and NoSource the first value is read at Code/Subcode/Value and the second at
  // Code/Subcode/Subcode/Value.
  std::vector<const char *> path = {"Body", "Fault", "Code"};
  for (const std::string &subcode : row.fault.subcodes) {
    path.push_back("Subcode");
    path.push_back("Value");
    EXPECT_EQ(soap_text(doc.get(), path), "ter:" + subcode);
    // Takes off Value but keeps Subcode, so that the next round descends into the Subcode just
    // checked.
    path.pop_back();
  }
  EXPECT_EQ(soap_text(doc.get(), {"Body", "Fault", "Reason", "Text"}), row.fault.reason);
  EXPECT_THAT(text, HasSubstr("<env:Text xml:lang=\"en\">"));
  // The subcode values are QNames: their prefix is declared.
  EXPECT_THAT(text, HasSubstr("xmlns:ter=\"http://www.onvif.org/ver10/error\""));
  if (!row.fault.detail.empty()) {
    // Client text in a detail comes back as text, with what XML cannot
    // carry replaced.
    std::string expected = row.fault.detail;
    // XML 1.0 cannot carry the control character 1 even as a character reference, so the writer
    // has to replace it. Markup characters are escaped instead and come back unchanged: the
    // detail's "&amp;" must be read back as those five characters, which fails if the writer
    // leaves the ampersand as it is.
    for (char &c : expected) {
      if (c == '\x01') {
        c = '?';
      }
    }
    EXPECT_EQ(soap_text(doc.get(), {"Body", "Fault", "Detail", "Text"}), expected);
  }
}

// The rows fix the mapping from fault code to HTTP status: a sender fault gives 400, while
// receiver, version mismatch and must-understand faults give 500. The first row's detail holds an
// end tag, an entity, a comment opening and a control character, to try the escaping.
INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFault,
    ::testing::Values(
        FaultCase{"no_source",
                  onvif::sender_fault({"InvalidArgVal", "NoSource"},
                                      "The requested VideoSource does not exist.",
                                      "no video source </x>&amp;<!--\x01"),
                  400, "env:Sender"},
        FaultCase{"action_failed", onvif::receiver_fault({"Action"}, "Action Failed"), 500,
                  "env:Receiver"},
        FaultCase{"no_imaging",
                  onvif::receiver_fault({"ActionNotSupported", "NoImagingForSource"},
                                        "The requested VideoSource does not support imaging "
                                        "settings."),
                  500, "env:Receiver"},
        FaultCase{"version_mismatch",
                  onvif::Fault{onvif::FaultCode::version_mismatch, {}, "SOAP version mismatch", ""},
                  500, "env:VersionMismatch"},
        FaultCase{"must_understand",
                  onvif::Fault{onvif::FaultCode::must_understand,
                               {},
                               "SOAP header blocks not understood",
                               "{urn:x}Trace"},
                  500, "env:MustUnderstand"}),
    by_name);

// ---- The digest, from a request the npm onvif 0.8.3 client sent (user
// admin, password secret), captured on a loopback listener.

constexpr char kCapturedRequest[] =
    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://www.w3.org/2005/08/addressing"><s:Header><Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>admin</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">NwFpD5sz69OFnoYKQIURfVQx8o0=</Password><Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">pcgnRttG05ZHBM/zAi3F5Q==</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">2026-12-23T20:44:25.000Z</Created></UsernameToken></Security></s:Header><s:Body xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><GetServices xmlns="http://www.onvif.org/ver10/device/wsdl"><IncludeCapability>true</IncludeCapability></GetServices></s:Body></s:Envelope>)";
constexpr gint64 kCapturedCreatedS = 1798058665;  // 2026-12-23T20:44:25Z

// First the digest function alone is held to the client's value, then the whole request goes
// through the parser and authenticate. If both halves fail, look at the hash; if only the second
// does, look at how the fields are taken from the header.
TEST(Digest, MatchesTheRealClientsRequest) {
  // The digest covers the decoded nonce bytes, not their base64 text. The length goes along with
  // the pointer because random bytes may include a zero. Created enters as the text the client
  // sent, so reformatting the time before hashing would break the match.
  gsize length = 0;
  g_autofree guchar *nonce = g_base64_decode("pcgnRttG05ZHBM/zAi3F5Q==", &length);
  EXPECT_EQ(onvif::password_digest(std::string_view(reinterpret_cast<const char *>(nonce), length),
                                   "2026-12-23T20:44:25.000Z", "secret"),
            "NwFpD5sz69OFnoYKQIURfVQx8o0=");

  onvif::Envelope parsed;
  onvif::Fault fault;
  ASSERT_TRUE(onvif::parse_envelope(kCapturedRequest, &parsed, &fault)) << fault.detail;
  onvif::ReplayCache replay;
  // The settings hold a plain pointer to the replay cache, so the cache is declared first and
  // lives as long as they are used. The last value is the accepted clock skew in seconds.
  onvif::AuthSettings settings{
      std::make_shared<const onvif::Users>(onvif::Users{{"admin", {"secret"}}}), &replay, 300};
  // The client's Created lags the server's clock by up to a second.
  onvif::AuthResult result =
      onvif::authenticate(parsed, settings, (kCapturedCreatedS + 1) * G_USEC_PER_SEC);
  EXPECT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.username, "admin");
}

// ---- The authentication rules

constexpr gint64 kNow = 1800000000LL * G_USEC_PER_SEC;
// In seconds, while the times in these tests are in microseconds; hence the factor G_USEC_PER_SEC
// wherever the two meet.
constexpr gint64 kSkewS = 300;

// Drops anything below a second and writes .000 in its place. The tokens here use times that are
// whole seconds from kNow, so the text and created_us name the same instant.
std::string iso8601(gint64 us) {
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
  g_autofree gchar *text = g_date_time_format(time, "%Y-%m-%dT%H:%M:%S.000Z");
  return text;
}

// The defaults make a token that the Auth fixture accepts at kNow. A test changes the one field it
// is about, so a refusal can be put down to that change.
struct Token {
  std::string user = "operator";
  std::string password = "s3cret-pw";
  std::string nonce = "0123456789abcdef";
  gint64 created_us = kNow;
  // An empty type leaves the Type attribute out altogether, which is a different case from one
  // with an unknown value.
  std::string type = onvif::kPasswordDigestType;
  bool digest = true;   // false: the password itself in the Password element
  std::string created;  // the Created text, "" for iso8601(created_us)
};

// Builds the header as a client would: the digest is made from the raw nonce and from the very
// Created text that is then written, and the nonce itself is sent in base64. A token with an odd
// Created therefore still carries a matching digest, and its format is the only thing left to
// refuse.
std::string security_header(const Token &token) {
  std::string created = token.created.empty() ? iso8601(token.created_us) : token.created;
  std::string password =
      token.digest ? onvif::password_digest(token.nonce, created, token.password) : token.password;
  g_autofree gchar *nonce =
      g_base64_encode(reinterpret_cast<const guchar *>(token.nonce.data()), token.nonce.size());
  std::string type = token.type.empty() ? "" : " Type=\"" + token.type + "\"";
  return "<wsse:Security s:mustUnderstand=\"1\" "
         "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
         "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>" +
         token.user + "</wsse:Username><wsse:Password" + type + ">" + password +
         "</wsse:Password><wsse:Nonce>" + nonce + "</wsse:Nonce><wsu:Created>" + created +
         "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// gtest builds a new fixture for each test, so the replay cache starts empty every time. Within
// one test the calls share it, which is what the replay tests rely on.
class Auth : public ::testing::Test {
 protected:
  // Takes a header through the real parser before authenticating, with the server's clock given by
  // now. A gtest ASSERT can only be used in a function returning void, so a failed parse is
  // recorded with EXPECT and the check goes on.
  onvif::AuthResult check(const std::string &header, gint64 now = kNow) {
    onvif::Envelope parsed;
    onvif::Fault fault;
    EXPECT_TRUE(onvif::parse_envelope(envelope(kOperation, header), &parsed, &fault))
        << fault.detail;
    onvif::AuthResult result = onvif::authenticate(parsed, settings, now);
    // Whatever the outcome, no secret is in what gets logged.
    EXPECT_THAT(result.reason, Not(HasSubstr("s3cret-pw")));
    return result;
  }

  onvif::ReplayCache replay;
  // Two users with different passwords are needed: the row other_users_password signs as operator
  // with viewer's password and must be refused.
  onvif::AuthSettings settings{std::make_shared<const onvif::Users>(onvif::Users{
                                   {"operator", {"s3cret-pw"}}, {"viewer", {"other"}}}),
                               &replay, kSkewS};
};

struct RefusedCase {
  const char *name;
  Token token;
  // Compared word for word, so rewording a reason in the service means changing it here.
  const char *reason;
};

class AuthRefuses : public Auth, public ::testing::WithParamInterface<RefusedCase> {};

// Takes a plain function pointer, to which a lambda converts only if it captures nothing. The
// change is applied to a fresh default token, so rows cannot affect one another.
Token with(void (*change)(Token *)) {
  Token token;
  change(&token);
  return token;
}

TEST_P(AuthRefuses, EachBrokenRule) {
  const RefusedCase &row = GetParam();
  onvif::AuthResult result = check(security_header(row.token));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, row.reason);
  // A refused token must leave no trace in the cache. Otherwise a request with a bad password
  // could use up a pair that the real client is about to send.
  EXPECT_EQ(replay.size(), 0u);
}

// The two skew rows lie 301 seconds from the clock, one second past the limit on either side. A
// password without a Type attribute is treated as plain text and gets the same reason as one that
// says so.
INSTANTIATE_TEST_SUITE_P(
    Rules, AuthRefuses,
    ::testing::Values(
        RefusedCase{"wrong_password", with([](Token *t) { t->password = "guess"; }),
                    "wrong password"},
        RefusedCase{"other_users_password", with([](Token *t) { t->password = "other"; }),
                    "wrong password"},
        RefusedCase{"unknown_user", with([](Token *t) { t->user = "nobody"; }), "unknown user"},
        RefusedCase{"password_text", with([](Token *t) {
                      // Type and content are changed together: the header then holds the password
                      // itself and declares it as text.
                      t->type = onvif::kPasswordTextType;
                      t->digest = false;
                    }),
                    "PasswordText is not accepted"},
        RefusedCase{"password_without_type", with([](Token *t) {
                      t->type = "";
                      t->digest = false;
                    }),
                    "PasswordText is not accepted"},
        RefusedCase{"stale_created",
                    with([](Token *t) { t->created_us = kNow - (kSkewS + 1) * G_USEC_PER_SEC; }),
                    "Created lies outside the accepted clock skew"},
        RefusedCase{"created_in_basic_format",
                    with([](Token *t) { t->created = "20270115T080000Z"; }),
                    "Created is not an xs:dateTime: not of the form "
                    "YYYY-MM-DDThh:mm:ss[.s][Z|+hh:mm|-hh:mm]"},
        RefusedCase{"future_created",
                    with([](Token *t) { t->created_us = kNow + (kSkewS + 1) * G_USEC_PER_SEC; }),
                    "Created lies outside the accepted clock skew"}),
    by_name);

TEST_F(Auth, AcceptsWithinTheSkewAndRecordsThePair) {
  Token late;
  // 299 seconds old, one second inside the limit; with the stale_created row at 301 this brackets
  // the 300-second edge without testing it exactly.
  late.created_us = kNow - (kSkewS - 1) * G_USEC_PER_SEC;
  onvif::AuthResult result = check(security_header(late));
  EXPECT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.username, "operator");
  EXPECT_EQ(replay.size(), 1u);
}

// A missing header and an empty one have separate reasons, so the log tells a client that sends no
// credentials from one that sends an incomplete block.
TEST_F(Auth, RefusesNoHeaderAndAHeaderWithoutToken) {
  EXPECT_EQ(check("").reason, "no Security header");
  EXPECT_EQ(check("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                  "oasis-200401-wss-wssecurity-secext-1.0.xsd\"/>")
                .reason,
            "the Security header holds no UsernameToken");
}

TEST_F(Auth, RefusesAReplayedNonceAndCreated) {
  Token token;
  std::string header = security_header(token);
  EXPECT_TRUE(check(header).accepted);
  // The clock has moved on by a second but the token is the same. What counts is the pair in the
  // request, not when it arrives.
  onvif::AuthResult again = check(header, kNow + G_USEC_PER_SEC);
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.reason, "Nonce and Created replayed");
  // The same nonce with another Created is another pair.
  token.created_us += G_USEC_PER_SEC;
  // The header is built again because the digest covers Created: changing the time in the old
  // header would fail as a wrong password before showing anything about pairs.
  EXPECT_TRUE(check(security_header(token), kNow + G_USEC_PER_SEC).accepted);
}

// Both attempts carry the same nonce and Created and differ only in the password. If the pair were
// recorded before the password was checked, the second attempt would be refused as replayed.
TEST_F(Auth, RecordsAPairOnlyOnceAccepted) {
  Token token;
  token.password = "guess";
  EXPECT_FALSE(check(security_header(token)).accepted);
  token.password = "s3cret-pw";
  EXPECT_TRUE(check(security_header(token)).accepted);
}

// The oldest Created still acceptable when the clock reads kNow: 300 seconds earlier.
// record_if_new takes this bound as its third argument.
constexpr gint64 kWindowStart = kNow - kSkewS * G_USEC_PER_SEC;

// The pairs share one Created, so none is older than another. If the cache dropped one early, its
// floor would rise to that time and the next record would answer too_old, failing the loop at the
// step where it happened.
TEST(ReplayCache, HoldsAtLeast65536Pairs) {
  onvif::ReplayCache cache;
  for (int i = 0; i < 65536; ++i) {
    ASSERT_EQ(cache.record_if_new("nonce" + std::to_string(i), kNow, kWindowStart),
              onvif::ReplayCheck::recorded);
  }
  EXPECT_EQ(cache.size(), 65536u);
  EXPECT_TRUE(cache.contains("nonce0", kNow));
  EXPECT_EQ(cache.record_if_new("nonce0", kNow, kWindowStart), onvif::ReplayCheck::replayed);
}

// Catches a check and a record made in two steps, or no lock: two HTTP
// threads that get the same captured request both accept it.
TEST(ReplayCache, RecordsEachPairForOneThreadOnly) {
  // Kept below the 65536 pairs the default cache holds, so nothing is dropped during the run and a
  // count other than one points at the locking.
  constexpr int kPairs = 20000;
  onvif::ReplayCache cache;
  // One counter per pair, each starting at zero. They are atomic because several threads could add
  // to the same counter in exactly the failure this test looks for.
  std::vector<std::atomic<int>> recorded(kPairs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The eight threads walk the pairs in the same order, so they keep meeting at the same nonce,
    // where a gap between check and record would show.
    threads.emplace_back([&cache, &recorded] {
      for (int i = 0; i < kPairs; ++i) {
        if (cache.record_if_new("nonce" + std::to_string(i), kNow, kWindowStart) ==
            onvif::ReplayCheck::recorded) {
          ++recorded[i];
        }
      }
    });
  }
  // The counters are read only after every thread has been joined.
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kPairs; ++i) {
    // Zero would mean that every thread was told the pair was known and nobody got in; two or
    // more, that a replay was accepted.
    ASSERT_EQ(recorded[i], 1) << "pair " << i;
  }
}

TEST(ReplayCache, DropsExpiredPairsFirst) {
  onvif::ReplayCache cache(3);
  cache.record_if_new("old", kNow, kWindowStart);
  // A Created exactly at the start of the window is still inside it. It falls out one microsecond
  // later, when the next call moves the start.
  cache.record_if_new("expires", kWindowStart, kWindowStart);
  cache.record_if_new("young", kNow, kWindowStart);
  // Full: the expired pair goes, not the oldest.
  EXPECT_EQ(cache.record_if_new("new", kNow, kWindowStart + 1), onvif::ReplayCheck::recorded);
  EXPECT_EQ(cache.size(), 3u);
  // With the expired pair gone there is room, so no live pair is dropped and the floor stays where
  // it was; "old" and "young" remain.
  EXPECT_FALSE(cache.contains("expires", kWindowStart));
  for (const char *held : {"old", "young", "new"}) {
    EXPECT_TRUE(cache.contains(held, kNow)) << held;
  }
  // Out of the window, it is refused without being held.
  EXPECT_EQ(cache.record_if_new("expires", kWindowStart, kWindowStart + 1),
            onvif::ReplayCheck::too_old);
}

// Catches the eviction of a live pair reopening it: flooded with newer
// signed requests, the cache takes the captured one again.
TEST(ReplayCache, RefusesAPairItDroppedWhileLive) {
  // Room for four: "captured" and the first three flood pairs fill it, and the fourth pushes out
  // "captured", which has the oldest Created. The floor is then kNow, so a second try with that
  // same Created is too_old although its time window is still open.
  onvif::ReplayCache cache(4);
  ASSERT_EQ(cache.record_if_new("captured", kNow, kWindowStart), onvif::ReplayCheck::recorded);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(cache.record_if_new("flood" + std::to_string(i), kNow + i, kWindowStart),
              onvif::ReplayCheck::recorded);
  }
  EXPECT_FALSE(cache.contains("captured", kNow));
  EXPECT_EQ(cache.record_if_new("captured", kNow, kWindowStart), onvif::ReplayCheck::too_old);
}

// Catches a floor not kept, or kept at the wrong pair: once a live pair is
// dropped, no pair created at or before it can be told new from replayed,
// and the one dropped is the oldest Created, not the first recorded.
TEST(ReplayCache, RefusesEveryCreatedAtOrBeforeTheNewestDropped) {
  // Times after kNow in microseconds: the cache holds 30 and 10, and 20 pushes out 10, so the
  // floor is 10 and both 10 and 5 are refused. 15 is above the floor but older than 20 and 30: it
  // is recorded by raising the floor to 15, without being held, and its second try is too_old. 20
  // is still held and so reads as replayed.
  onvif::ReplayCache cache(2);
  cache.record_if_new("late", kNow + 30, kWindowStart);
  cache.record_if_new("early", kNow + 10, kWindowStart);
  // Full: "early" goes, though "late" came first.
  EXPECT_EQ(cache.record_if_new("middle", kNow + 20, kWindowStart), onvif::ReplayCheck::recorded);
  EXPECT_TRUE(cache.contains("late", kNow + 30));
  for (gint64 created : {kNow + 10, kNow + 5}) {
    EXPECT_EQ(cache.record_if_new("never seen", created, kWindowStart),
              onvif::ReplayCheck::too_old);
  }
  // Older than all it holds: accepted once, and the floor covers it.
  EXPECT_EQ(cache.record_if_new("between", kNow + 15, kWindowStart), onvif::ReplayCheck::recorded);
  EXPECT_EQ(cache.record_if_new("between", kNow + 15, kWindowStart), onvif::ReplayCheck::too_old);
  EXPECT_EQ(cache.record_if_new("middle", kNow + 20, kWindowStart), onvif::ReplayCheck::replayed);
  // Once the window has passed them, pairs expire without raising it.
  const gint64 later = kNow + 31;
  // The window now starts at 31, so the pairs at 20 and 30 expire and leave both places free. The
  // next two, at 32 and 31, fit without dropping a live pair.
  EXPECT_EQ(cache.record_if_new("next", later + 1, later), onvif::ReplayCheck::recorded);
  EXPECT_EQ(cache.record_if_new("after", later, later), onvif::ReplayCheck::recorded);
  EXPECT_EQ(cache.size(), 2u);
}

// The rules above over plain containers, to hold the cache's index and
// heap to.
struct ReplayModel {
  // Must be set to at least one before the first call. With zero, an empty set would count as full
  // and the code would read its first element.
  std::size_t capacity = 0;
  gint64 window_start = G_MININT64;
  // The newest Created that was dropped, or turned away unheld, while still live. At or below it
  // the cache can no longer tell a new pair from a replayed one.
  gint64 floor = G_MININT64;
  // The set sorts by Created and then by nonce, so begin() is the pair to drop next. When Created
  // is equal, the smaller nonce goes first.
  std::set<std::pair<gint64, std::string>> held;  // oldest Created first

  onvif::ReplayCheck record(const std::string &nonce, gint64 created, gint64 start) {
    // The window only moves forward. A caller with an earlier start, such as a thread that read
    // the clock sooner, cannot reopen a time whose pairs were already discarded.
    window_start = std::max(window_start, start);
    // The floor is included because the dropped pair itself was created at that time. This test
    // comes before the lookup, so a pair still held at exactly the floor answers too_old, not
    // replayed; the cache must keep the same order to agree.
    if (created < window_start || created <= floor) {
      return onvif::ReplayCheck::too_old;
    }
    if (held.contains({created, nonce})) {
      return onvif::ReplayCheck::replayed;
    }
    // Expired pairs go before the size is looked at. They can be forgotten without raising the
    // floor, since the window already refuses them; doing this later could drop a live pair for no
    // need.
    while (!held.empty() && held.begin()->first < window_start) {
      held.erase(held.begin());
    }
    // The new pair is itself the oldest, so holding it would mean dropping it at once. Raising the
    // floor to its Created has the same effect: it is accepted this once and refused from then on.
    if (held.size() == capacity && created < held.begin()->first) {
      floor = created;
      return onvif::ReplayCheck::recorded;
    }
    // Full, and the new pair is at least as recent as the oldest: that one is dropped and its
    // Created becomes the floor. If the two times are equal, the new pair is inserted at the
    // floor, and a second try is refused as too old.
    if (held.size() == capacity) {
      floor = held.begin()->first;
      held.erase(held.begin());
    }
    held.insert({created, nonce});
    return onvif::ReplayCheck::recorded;
  }
};

// Catches an index that loses or invents a pair as pairs are dropped (the
// entries moved back into a freed place, a probe cut short) and a heap
// that drops another than the oldest.
TEST(ReplayCache, AgreesWithThePlainRulesThroughManyDrops) {
  onvif::ReplayCache cache(64);
  ReplayModel model;
  model.capacity = 64;
  // The fixed seed makes every run take the same steps, so the step number in a failure can be
  // reached again.
  std::mt19937 random(16);
  gint64 start = kWindowStart;
  for (int i = 0; i < 200000; ++i) {
    // The window creeps forward by 0 to 2 microseconds a step while Created lies up to 399 ahead
    // of it, so pairs stay live for many steps and the 64 places overflow. That mixes expiry,
    // dropping of live pairs and refusals at the floor. With just 300 nonces, the same pair can
    // also come up again.
    start += static_cast<gint64>(random() % 3);
    std::string nonce = std::to_string(random() % 300);
    gint64 created = start + static_cast<gint64>(random() % 400);
    ASSERT_EQ(cache.record_if_new(nonce, created, start), model.record(nonce, created, start))
        << "step " << i;
    // Comparing sizes as well catches a lost or extra entry at the step where it arises, before
    // some later lookup happens to hit it.
    ASSERT_EQ(cache.size(), model.held.size()) << "step " << i;
  }
}

// Reads one file that mixes the accepted forms: CRLF and LF endings, an indented comment, a blank
// line, colons and outer spaces inside passwords, a password of exactly the greatest length, and a
// last line without a newline. Line ends are removed but spaces are not, so " spaced pw " keeps
// both.
TEST(UsersFile, KeepsEverythingAfterTheFirstColonAsThePassword) {
  const TempDir dir("onvif-users-XXXXXX");
  const std::string contents =
      "# operators\r\n"
      "   # an indented comment\n"
      "\n"
      "admin:with:colons\r\n"
      "viewer: spaced pw \n"
      "longest:" +
      std::string(onvif::kMaxPasswordBytes, 'x') +
      "\n"
      "last:no-newline";
  const std::string path = dir.write("users", contents, 0600);
  ASSERT_FALSE(path.empty());
  onvif::Users users;
  std::string error;
  EXPECT_TRUE(onvif::load_users(path.c_str(), &users, &error)) << error;
  EXPECT_EQ(users, (onvif::Users{{"admin", {"with:colons"}},
                                 {"viewer", {" spaced pw "}},
                                 {"longest", {std::string(onvif::kMaxPasswordBytes, 'x')}},
                                 {"last", {"no-newline"}}}));
}

struct UsersFileCase {
  const char *name;
  // A std::string and not a C string, because some rows hold a NUL byte in the middle.
  std::string contents;
  const char *error;  // after "users file PATH: "
};

class UsersFileRefused : public ::testing::TestWithParam<UsersFileCase> {};

// Each refused with the line it is on and never the password: a NUL cut the
// password short and dropped the lines after it, a name with white space
// around it or a byte order mark before it named a user no client can
// name, an empty or unbounded password was taken.
TEST_P(UsersFileRefused, NamesTheLineAndNeverThePassword) {
  const UsersFileCase &row = GetParam();
  const TempDir dir("onvif-users-XXXXXX");
  const std::string path = dir.write("users", row.contents, 0600);
  ASSERT_FALSE(path.empty());
  onvif::Users users;
  std::string error;
  EXPECT_FALSE(onvif::load_users(path.c_str(), &users, &error));
  EXPECT_EQ(error, "users file " + path + ": " + row.error);
  // The passwords in the rows begin with "pw-" so that this one search finds a leak whichever row
  // is running. A new row must follow the same pattern to be covered.
  EXPECT_THAT(error, Not(HasSubstr("pw-")));
}

// The s suffix on the NUL rows keeps the bytes after the NUL; a plain literal would end there and
// test something else. A NUL is refused even in a comment, and blank lines count towards the line
// number. In password_past_the_bound, "pw-" is 3 bytes and the rest 254, which makes 257 against a
// limit of 256.
INSTANTIATE_TEST_SUITE_P(
    Files, UsersFileRefused,
    ::testing::Values(
        UsersFileCase{"nul_in_a_password", "admin:pw-a\0b\nviewer:pw-c\n"s,
                      "line 1 holds a NUL byte"},
        UsersFileCase{"nul_on_a_later_line", "admin:pw-a\n#\0\n"s, "line 2 holds a NUL byte"},
        UsersFileCase{"space_before_the_name", "admin:pw-a\n demo:pw-b\n",
                      "line 2 has white space before or after the name"},
        UsersFileCase{"tab_after_the_name", "demo\t:pw-b\r\n",
                      "line 1 has white space before or after the name"},
        UsersFileCase{"byte_order_mark",
                      "\xef\xbb\xbf"
                      "admin:pw-a\n",
                      "line 1 starts with a byte order mark; save the file without one"},
        UsersFileCase{"empty_password", "# operators\r\ndemo:\r\n", "line 2 has an empty password"},
        UsersFileCase{"password_past_the_bound",
                      "demo:pw-" + std::string(onvif::kMaxPasswordBytes - 2, 'x') + "\n",
                      "line 1 has a password longer than 256 bytes"},
        UsersFileCase{"no_colon", "\n\nadmin pw-a\n", "line 3 is not name:password"},
        UsersFileCase{"empty_name", ":pw-a\n", "line 1 has an empty name"},
        UsersFileCase{"a_name_twice", "admin:pw-a\nadmin:pw-b\n",
                      "line 2 names a user a second time"},
        UsersFileCase{"comments_only", "# admin:pw-a\n\n", "holds no user"}),
    by_name);

// Catches an open that waits for a writer: the service's start hung for
// ever on a FIFO given as the users file.
TEST(UsersFile, RefusesAFifoWithoutWaitingForAWriter) {
  const TempDir dir("onvif-users-XXXXXX");
  const std::string path = dir.path() + "/users";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << g_strerror(errno);
  std::string error;
  // Runs on another thread because opening a FIFO for reading can block until a writer comes. The
  // test can then wait a limited time and report the hang instead of sharing it.
  auto loaded = std::async(std::launch::async, [&path, &error] {
    onvif::Users users;
    return onvif::load_users(path.c_str(), &users, &error);
  });
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "load_users waits on the FIFO";
    // Let it return, so that the test ends.
    close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_FALSE(loaded.get());
  // Read after get(), which waits for the thread that writes to error. Unlike the refusals of
  // UsersFileRefused, this message has no colon after the path.
  EXPECT_EQ(error, "users file " + path + " is not a regular file");
}

// ---- Requests answered before any library call

gboolean never_options(WsImagingFocusMoveOptions *, gint) {
  // Records a failure and reports an unsuccessful call, so the request still runs to its end and
  // the other expectations are checked too. The stubs that follow work the same way.
  ADD_FAILURE() << "the library was called";
  return FALSE;
}
gboolean never_move(gint, gpointer, WsImagingFocusMoveType, gfloat) {
  ADD_FAILURE() << "the library was called";
  return FALSE;
}
gboolean never_camera(gint) {
  ADD_FAILURE() << "the library was called";
  return FALSE;
}
gboolean never_status(gint, gdouble *, WsImagingFocusMoveStatus *) {
  ADD_FAILURE() << "the library was called";
  return FALSE;
}
gboolean never_get_auto(gint, guint32 *) {
  ADD_FAILURE() << "the library was called";
  return FALSE;
}
gboolean never_set_auto(gint, guint32) {
  ADD_FAILURE() << "the library was called";
  return FALSE;
}

// Filled by position, so the order must match the members of LibraryCalls. never_camera stands in
// two places with the same signature, where the compiler would not notice a swap.
const onvif::LibraryCalls kNoLibrary = {never_options, never_move,     never_camera,  never_status,
                                        never_camera,  never_get_auto, never_set_auto};

// Only the attribute, to be pasted into a start tag; the elements inside then inherit the imaging
// namespace.
constexpr char kImaging[] = "xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\"";

// GetSystemDateAndTime needs no login and is answered on each of the three paths, so the status
// here depends on the path alone. The match is exact: a trailing slash or another case gives 404.
TEST(Paths, OnlyTheThreeServicePathsAreServed) {
  onvif::ServiceConfig config;
  onvif::Request request;
  std::string body = envelope(kOperation);
  request.body = body;
  for (const char *path :
       {"/onvif/device_service", "/onvif/media_service", "/onvif/imaging_service"}) {
    request.path = path;
    EXPECT_EQ(onvif::handle_request(config, request, kNoLibrary).status, 200u) << path;
  }
  for (const char *path :
       {"/", "/onvif/ptz_service", "/onvif/device_service/", "/ONVIF/device_service"}) {
    request.path = path;
    EXPECT_EQ(onvif::handle_request(config, request, kNoLibrary).status, 404u) << path;
  }
}

struct RequestCase {
  const char *name;
  std::string body;
  bool authenticated;
  unsigned status;
  // Pieces the answer must contain, each looked for on its own; their order is not checked.
  std::vector<const char *> contains;
};

class BeforeTheLibrary : public Auth, public ::testing::WithParamInterface<RequestCase> {};

// Sends one operation through the whole request handler with stubs that fail the test if the
// library is reached. Authenticated rows get the default token, which is valid at kNow; each row
// runs in its own fixture, so using the same token again is no replay.
TEST_P(BeforeTheLibrary, Answers) {
  const RequestCase &row = GetParam();
  onvif::ServiceConfig config;
  // Two cameras make VideoSource_2 the last valid token and VideoSource_3 unknown.
  config.cameras = 2;
  config.auth = settings;
  onvif::Request request;
  request.path = "/onvif/imaging_service";
  request.host = "camera.test:8081";
  std::string body = envelope(row.body, row.authenticated ? security_header(Token()) : "");
  request.body = body;
  request.now_us = kNow;
  std::string warning;
  onvif::Response response = onvif::handle_request(config, request, kNoLibrary, &warning);
  EXPECT_EQ(response.status, row.status) << response.body;
  for (const char *text : row.contains) {
    EXPECT_THAT(response.body, HasSubstr(text));
  }
  EXPECT_THAT(warning, Not(HasSubstr("s3cret-pw")));
}

// A Move of camera 1; the kinds in focus are put in the schema namespace.
std::string move_body(std::string focus) {
  for (const char *kind : {"<Absolute>", "<Relative>", "<Continuous>"}) {
    std::string tag(kind);
    // Cuts the closing ">" and puts the namespace declaration in its place. The elements inside
    // inherit it, and the end tags need no change.
    std::string qualified =
        tag.substr(0, tag.size() - 1) + " xmlns=\"http://www.onvif.org/ver10/schema\">";
    // The search resumes at the replaced spot without finding it again, since the tag now has a
    // space where the ">" was. That is also why the loop ends.
    for (std::size_t at = focus.find(tag); at != std::string::npos; at = focus.find(tag, at)) {
      focus.replace(at, tag.size(), qualified);
    }
  }
  return std::string("<Move ") + kImaging +
         "><VideoSourceToken>VideoSource_1</VideoSourceToken><Focus>" + focus + "</Focus></Move>";
}

// The Move rows separate two kinds of error: text that is no float, or is empty, gives
// InvalidArgs, while NaN and -INF are valid xs:float values that cannot be used and give
// InvalidArgVal. VideoSource_01 is refused although its number would be 1, so tokens are matched
// as text. An unsupported operation such as GetStreamUri answers 500 without asking for a login.
INSTANTIATE_TEST_SUITE_P(
    Requests, BeforeTheLibrary,
    ::testing::Values(
        RequestCase{"services_at_the_clients_host",
                    "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
                    "<IncludeCapability>false</IncludeCapability></GetServices>",
                    false,
                    200,
                    {"<tds:XAddr>http://camera.test:8081/onvif/imaging_service</tds:XAddr>",
                     "<tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"}},
        RequestCase{"services_without_argument",
                    "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
                    false,
                    400,
                    {"ter:InvalidArgs"}},
        // No credentials at all: the digest challenge.
        RequestCase{"status_unauthenticated",
                    std::string("<GetStatus ") + kImaging +
                        "><VideoSourceToken>VideoSource_1</VideoSourceToken></GetStatus>",
                    false,
                    401,
                    {"ter:NotAuthorized", "Sender not Authorized"}},
        RequestCase{"profiles_unauthenticated",
                    "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>",
                    false,
                    401,
                    {"ter:NotAuthorized"}},
        RequestCase{"unknown_token",
                    std::string("<GetStatus ") + kImaging +
                        "><VideoSourceToken>VideoSource_3</VideoSourceToken></GetStatus>",
                    true,
                    400,
                    {"ter:InvalidArgVal", "ter:NoSource"}},
        RequestCase{"token_with_leading_zero",
                    std::string("<Stop ") + kImaging +
                        "><VideoSourceToken>VideoSource_01</VideoSourceToken></Stop>",
                    true,
                    400,
                    {"ter:NoSource"}},
        RequestCase{"move_nan",
                    move_body("<Absolute><Position>NaN</Position></Absolute>"),
                    true,
                    400,
                    {"ter:InvalidArgVal"}},
        RequestCase{"move_inf",
                    move_body("<Continuous><Speed>-INF</Speed></Continuous>"),
                    true,
                    400,
                    {"ter:InvalidArgVal"}},
        RequestCase{"move_empty_position",
                    move_body("<Absolute><Position></Position></Absolute>"),
                    true,
                    400,
                    {"ter:InvalidArgs"}},
        RequestCase{"move_two_kinds",
                    move_body("<Absolute><Position>0.5</Position></Absolute>"
                              "<Relative><Distance>0.1</Distance></Relative>"),
                    true,
                    400,
                    {"ter:InvalidArgs"}},
        RequestCase{"move_no_kind", move_body(""), true, 400, {"ter:InvalidArgs"}},
        RequestCase{"move_speed_not_a_float",
                    move_body("<Relative><Distance>0.1</Distance><Speed>fast</Speed></Relative>"),
                    true,
                    400,
                    {"ter:InvalidArgs"}},
        RequestCase{"settings_other_than_autofocus",
                    std::string("<SetImagingSettings ") + kImaging +
                        "><VideoSourceToken>VideoSource_2</VideoSourceToken><ImagingSettings>"
                        "<Brightness xmlns=\"http://www.onvif.org/ver10/schema\">50</Brightness>"
                        "</ImagingSettings></SetImagingSettings>",
                    true,
                    400,
                    {"ter:InvalidArgVal", "ter:SettingsInvalid"}},
        RequestCase{"settings_focus_limits",
                    std::string("<SetImagingSettings ") + kImaging +
                        "><VideoSourceToken>VideoSource_2</VideoSourceToken><ImagingSettings>"
                        "<Focus xmlns=\"http://www.onvif.org/ver10/schema\"><AutoFocusMode>"
                        "MANUAL</AutoFocusMode><NearLimit>1</NearLimit></Focus>"
                        "</ImagingSettings></SetImagingSettings>",
                    true,
                    400,
                    {"ter:SettingsInvalid"}},
        RequestCase{"presets",
                    std::string("<GetPresets ") + kImaging +
                        "><VideoSourceToken>VideoSource_1</VideoSourceToken></GetPresets>",
                    true,
                    500,
                    {"env:Receiver", "ter:ActionNotSupported"}},
        RequestCase{"stream_uri",
                    "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>",
                    false,
                    500,
                    {"ter:ActionNotSupported"}},
        RequestCase{
            "unknown_service", "<Ping xmlns=\"urn:example\"/>", true, 400, {"ter:UnknownAction"}}),
    by_name);

// ---- A token on an operation that needs no login

class OpenOperation : public Auth {
 protected:
  onvif::Response ask(const std::string &body, const std::string &header) {
    onvif::ServiceConfig config;
    // The copied settings still point to the fixture's replay cache, so a pair recorded by one
    // call is known to the next.
    config.auth = settings;
    onvif::Request request;
    request.path = "/onvif/device_service";
    std::string text = envelope(body, header);
    request.body = text;
    request.now_us = kNow;
    // Cleared first, so that after each call the member holds that call's warning and not one left
    // from before.
    warning.clear();
    return onvif::handle_request(config, request, kNoLibrary, &warning);
  }

  std::string warning;
};

const std::string kServices =
    "<GetServices xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
    "<IncludeCapability>false</IncludeCapability></GetServices>";

// Catches a token on GetServices left unchecked and unrecorded: a listener
// that captured it pastes the Security header into a Move, once.
TEST_F(OpenOperation, RecordsAValidTokenSoThatItSignsNothingElse) {
  // Built once and sent twice: the pair must be identical for the second request to count as a
  // replay.
  const std::string header = security_header(Token());
  EXPECT_EQ(ask(kServices, header).status, 200u);
  EXPECT_EQ(replay.size(), 1u);
  onvif::Response move = ask(move_body("<Absolute><Position>0.5</Position></Absolute>"), header);
  // 400 and not 401: the challenge goes to a request without credentials, as in the
  // status_unauthenticated row, whereas this one brought a token that was refused.
  EXPECT_EQ(move.status, 400u);
  EXPECT_THAT(move.body, HasSubstr("ter:NotAuthorized"));
  EXPECT_THAT(warning, HasSubstr("Nonce and Created replayed"));
}

// Catches a refused token refusing the operation: a client whose clock is
// wrong must still learn the time, and GetServices works without a login.
TEST_F(OpenOperation, AnswersWhateverTheToken) {
  Token stale;
  stale.created_us = kNow - (kSkewS + 1) * G_USEC_PER_SEC;
  Token wrong;
  wrong.password = "guess";
  // One token fails on its time and the other on its password. For both the operation must succeed
  // with no warning, and the cache must stay empty afterwards.
  for (const Token &token : {stale, wrong}) {
    onvif::Response response = ask(kOperation, security_header(token));
    EXPECT_EQ(response.status, 200u);
    EXPECT_THAT(response.body, HasSubstr("GetSystemDateAndTimeResponse"));
    EXPECT_EQ(warning, "");
  }
  EXPECT_EQ(replay.size(), 0u);
}

// ---- Hostile documents within the body limit

struct HostileCase {
  const char *name;
  std::string body;
  unsigned status;
  const char *contains;  // in the answer
};

class HostileDocument : public ::testing::TestWithParam<HostileCase> {};

// Each is answered, with a fault or the normal answer, from the document
// alone: the pre-scan's bounds (64 attributes a tag, 1024 nodes a body)
// and libxml2's own limits (256 levels, 50,000-byte names without
// XML_PARSE_HUGE) refuse what would cost a quadratic check, a recursion or
// a huge name, and the rest is walked once.
TEST_P(HostileDocument, IsAnsweredWithoutTheLibrary) {
  const HostileCase &row = GetParam();
  // A document over the size limit would be refused for its size and would seem to pass without
  // reaching the bound the row is about.
  ASSERT_LE(row.body.size(), onvif::kMaxBodyBytes) << "the row tests the size limit instead";
  onvif::ServiceConfig config;
  onvif::Request request;
  request.path = "/onvif/device_service";
  request.body = row.body;
  onvif::Response response = onvif::handle_request(config, request, kNoLibrary);
  // The answer is cut to 2000 characters in the failure message, since it may repeat long client
  // text.
  EXPECT_EQ(response.status, row.status) << response.body.substr(0, 2000);
  EXPECT_THAT(response.body, HasSubstr(row.contains));
}

// A row of hostile::documents().
HostileCase hostile_row(const char *name, unsigned status, const char *contains) {
  // The name serves both as the row's name and as the key of the document, so it must match one
  // defined with the hostile documents.
  return HostileCase{name, hostile::document(name), status, contains};
}

// Pieces of the fault's own wording. The status 400 is shared by several refusals, so the text
// shows that the attribute bound, and not libxml2 or the node bound, stopped the document.
constexpr char kCrowded[] = "more than 64 attributes and namespace declarations";
constexpr char kTooMany[] = "more than 1024 elements, attributes";

// The rows at a limit are there to show that the bounds do not refuse too early: two of them must
// get the normal answer, and deep_at_the_declaration_limit must get as far as UnknownAction. The
// rows past libxml2's limits expect WellFormed, since the pre-scan lets them through and the
// parser refuses them.
INSTANTIATE_TEST_SUITE_P(
    Documents, HostileDocument,
    ::testing::Values(
        hostile_row("deep_in_the_body", 400, kTooMany),
        hostile_row("deep_in_the_operation", 400, kTooMany),
        hostile_row("deep_namespace_declarations", 400, kTooMany),
        hostile_row("many_elements_after_the_operation", 400, kTooMany),
        hostile_row("many_arguments", 400, kTooMany),
        hostile_row("many_header_blocks", 400, kTooMany),
        hostile_row("many_header_blocks_to_understand", 400, kTooMany),
        // libxml2's cost is quadratic in the attributes of one tag: refused
        // before it parses.
        hostile_row("many_attributes", 400, kCrowded),
        hostile_row("many_attributes_one_repeated", 400, kCrowded),
        hostile_row("many_namespaced_attributes", 400, kCrowded),
        hostile_row("many_namespace_declarations", 400, kCrowded),
        hostile_row("header_blocks_at_the_node_limit", 200, "GetSystemDateAndTimeResponse"),
        hostile_row("header_blocks_at_the_attribute_limit", 200, "GetSystemDateAndTimeResponse"),
        hostile_row("deep_at_the_declaration_limit", 400, "ter:UnknownAction"),
        hostile_row("deeper_than_libxml2_takes", 400, "ter:WellFormed"),
        hostile_row("name_past_libxml2s_limit", 400, "ter:WellFormed"),
        hostile_row("prefix_past_libxml2s_limit", 400, "ter:WellFormed"),
        // Named back in the fault's detail, escaped, no longer than it came.
        hostile_row("long_name_of_no_service", 400, "ter:UnknownAction"),
        hostile_row("many_character_references", 200, "GetSystemDateAndTimeResponse")),
    by_name);

// ---- A camera's imaging, looked up once a moment

// A lens of camera 1 with absolute moves and no autofocus; camera 2 has
// neither. Counts the move-options reads.
int options_reads = 0;
gboolean absolute_only(WsImagingFocusMoveOptions *options, gint camera) {
  options_reads++;
  *options = {};
  // Camera 2 gets a successful read that offers no kind of move. Together with no_auto this is
  // what makes it a source without imaging, as opposed to one whose lookup failed.
  options->absolute_supported = camera == 1 ? 1 : 0;
  options->absolute_max = 1;
  return TRUE;
}
gboolean no_auto(gint) {
  return FALSE;
}
gboolean a_status(gint, gdouble *position, WsImagingFocusMoveStatus *status) {
  *position = 0.5;
  *status = WS_IMAGING_FOCUS_STATUS_IDLE;
  return TRUE;
}
// By position, as in kNoLibrary. The calls that a status request has no business making keep their
// failing stubs.
const onvif::LibraryCalls kAbsoluteLens = {absolute_only, never_move,     never_camera,  a_status,
                                           no_auto,       never_get_auto, never_set_auto};

// Every GetStatus read the move options first (a bus call on a PTZ camera)
// to tell a source without imaging: with the shared record the service's
// workers keep, a camera with imaging is looked up once a moment, one
// without it every time, and each answer stays what it was.
TEST(ImagingSeen, LooksACameraWithImagingUpOnceAMomentAndOneWithoutItEveryTime) {
  onvif::ImagingSeen seen;
  onvif::LibraryJob job;
  job.kind = onvif::JobKind::get_status;
  // The first pass has no shared record and gives the baseline of one read per call; the second
  // uses the record. The cast is needed because a braced list must deduce a single type, and
  // nullptr and &seen differ.
  for (onvif::ImagingSeen *with : {static_cast<onvif::ImagingSeen *>(nullptr), &seen}) {
    options_reads = 0;
    job.camera = 1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(onvif::call_library(job, kAbsoluteLens, with).failed);
    }
    // Three calls in quick succession cost three reads without the record and one with it.
    EXPECT_EQ(options_reads, with != nullptr ? 1 : 3);
    options_reads = 0;
    // Finding no imaging must not be remembered: the count stays at three in both passes, and each
    // call has to return the full fault.
    job.camera = 2;
    for (int i = 0; i < 3; ++i) {
      onvif::LibraryOutcome outcome = onvif::call_library(job, kAbsoluteLens, with);
      ASSERT_TRUE(outcome.failed);
      EXPECT_THAT(outcome.fault.subcodes,
                  ::testing::ElementsAre("ActionNotSupported", "NoImagingForSource"));
    }
    EXPECT_EQ(options_reads, 3);
  }
}

}  // namespace
