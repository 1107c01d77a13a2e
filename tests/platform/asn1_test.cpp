// Asn1Value: BER reading (well-formed and hostile input), components,
// decoders, the writer, and the text rendering.
//
// Expected encodings were worked out with `openssl asn1parse -genstr/-genconf`
// and pyasn1, never with the encoder under test.
#include <qxp/asn1.h>
#include <qxp/ber_writer.h>

#include <qxp/exception.h>

#include <gtest/gtest.h>

#include "common/hex_values.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Gives the tests a value from hex. A failed parse is reported with its reason but does not end
// the caller, which then works on with whatever v holds.
Asn1Value parsed(const std::string& hex) {
  Asn1Value v;
  Asn1Error why = Asn1Error::none;
  EXPECT_TRUE(Asn1Value::parse(Hex(hex), v, &why)) << hex << ": " << asn1_error_text(why);
  return v;
}

// Builds nested headers and long contents; a count of zero gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char kOidNsClass[] = "1.3.6.1.4.1.99917.2.2.2.20.3.1";
const char kOidNsInstance[] = "1.3.6.1.4.1.99917.2.2.2.20.7.1";

// ---------------------------------------------------------------------------
// Reading

struct ParseRow {
  std::string hex;
  bool ok;
  // Compared only when ok is false; a row that parses must report Asn1Error::none.
  Asn1Error error;
};

// Runs each row with an output that already holds NULL. Success must give back the whole input as
// the value's encoding, and failure must report the row's error and leave the NULL in place.
// Limits default to the reader's own unless a test passes tighter ones.
void run_parse_rows(const std::vector<ParseRow>& rows, const Asn1Limits& limits = Asn1Limits()) {
  for (const ParseRow& r : rows) {
    SCOPED_TRACE(r.hex);
    Asn1Value out = parsed("0500");  // a failing parse must leave it alone
    Asn1Error why = Asn1Error::none;
    Exception scope(nullptr);
    bool ok = Asn1Value::parse(Hex(r.hex), out, &why, limits);
    EXPECT_EQ(ok, r.ok) << asn1_error_text(why);
    EXPECT_EQ(why, r.ok ? Asn1Error::none : r.error) << asn1_error_text(why);
    if (ok) {
      EXPECT_EQ(HexOf(out), DataUnit(Hex(r.hex)).hex()) << "the whole input is the value";
    } else {
      EXPECT_EQ(HexOf(out), "0500");
    }
    EXPECT_EQ(cur_except, nullptr) << "readers record nothing";
  }
}

TEST(Asn1Parse, LengthForms) {
  // A length octet below 80 is the length itself, while 81 to 84 announce that many length octets.
  // The limit is checked before the contents are looked for: ffffffff is a bad_length, while
  // 00100000 (1,048,576) is within the limit and only truncated, as just 16 octets follow.
  run_parse_rows({
      {"", false, Asn1Error::empty_input},
      {"02", false, Asn1Error::truncated},           // no length octet
      {"0201", false, Asn1Error::truncated},         // contents missing
      {"020105", true, Asn1Error::none},
      {"0200", true, Asn1Error::none},
      {"0281", false, Asn1Error::truncated},         // long-form octets missing
      {"028201", false, Asn1Error::truncated},
      {"028105", false, Asn1Error::truncated},       // length past the end
      {"02810105", true, Asn1Error::none},           // non-minimal long form: BER allows it
      {"0282000105", true, Asn1Error::none},
      {"02840000000105", true, Asn1Error::none},     // four length octets
      {"0285000000000105", false, Asn1Error::bad_length},  // five are too many
      {"02ff", false, Asn1Error::bad_length},        // reserved (X.690 8.1.3.5 c)
      {"02ff05", false, Asn1Error::bad_length},
      {"0284ffffffff00", false, Asn1Error::bad_length},    // beyond max_size
      {"048400100000" + repeat("00", 16), false, Asn1Error::truncated},  // 1 MiB announced
      {"0480", false, Asn1Error::indefinite_primitive},
      {"04800000", false, Asn1Error::indefinite_primitive},
      {"3005020105", false, Asn1Error::truncated},
      {"020105" "00", false, Asn1Error::trailing_bytes},
      {"3003020105" "0000", false, Asn1Error::trailing_bytes},
      {"0000", false, Asn1Error::bad_tag},           // end-of-contents is not a value
      {"3000", true, Asn1Error::none},
      {"a0023000", true, Asn1Error::none},
  });
}

// The limit counts content octets, not the whole encoding: 04 04 01020304 passes with six octets
// in all. For the indefinite form the contents are counted without the closing 0000, so two NULLs
// (four octets) pass and three (six) do not.
TEST(Asn1Parse, MaxSizeLimit) {
  Asn1Limits small;
  small.max_size = 4;
  run_parse_rows({{"040401020304", true, Asn1Error::none},
                  {"04050102030405", false, Asn1Error::bad_length},
                  {"3080" "050005000500" "0000", false, Asn1Error::bad_length},  // indefinite: six content octets
                  {"3080" "05000500" "0000", true, Asn1Error::none}},
                 small);
}

// To find where an indefinite value ends, the reader must step over each inner value in turn, so
// faults inside it show up while the outer value is parsed.
TEST(Asn1Parse, IndefiniteLength) {
  run_parse_rows({
      {"30800000", true, Asn1Error::none},
      {"30800201050000", true, Asn1Error::none},
      {"308030800000" "0000", true, Asn1Error::none},       // nested
  });
  // In 3080 3080 0000 the only end-of-contents closes the inner value, which leaves the outer one
  // open. Zero octets that are not exactly 00 00 count as a bad tag, not as an end.
  run_parse_rows({
      {"3080", false, Asn1Error::missing_eoc},
      {"3080020105", false, Asn1Error::missing_eoc},
      {"308030800000", false, Asn1Error::missing_eoc},      // the outer one is not closed
      {"30800205", false, Asn1Error::truncated},            // an inner length runs past the end
      {"308000", false, Asn1Error::truncated},              // half an end-of-contents
      {"308000010000", false, Asn1Error::bad_tag},          // 00 01: not end-of-contents
      {"308020000000", false, Asn1Error::bad_tag},          // constructed universal 0
      {"308000810000", false, Asn1Error::bad_tag},          // EOC with a long-form length
      {"30800480" "00000000", false, Asn1Error::indefinite_primitive},
      {"30800201050000" "00", false, Asn1Error::trailing_bytes},
      // A definite value inside hides its own bytes, even ones that look like EOC.
      {"3080" "04020000" "0000", true, Asn1Error::none},
  });
}

// Low tag bits of all ones (9f, bf, df) mean the number follows in base 128, with the top bit set
// on every octet but the last. So 81 48 is 1 * 128 + 72 = 200, and 8f ff ff ff 7f is 2^32 - 1, the
// largest accepted. 90 80 80 80 00 is 16 * 2^28 = 2^32, one too many.
TEST(Asn1Parse, TagNumbers) {
  run_parse_rows({
      {"9f1f00", true, Asn1Error::none},          // [31], the first high tag number
      {"9f1e00", false, Asn1Error::bad_tag},      // 30 must use the short form
      {"9f0000", false, Asn1Error::bad_tag},
      {"9f800100", false, Asn1Error::bad_tag},    // leading 0x80 octet: not minimal
      {"bf814800", true, Asn1Error::none},        // [200] constructed
      {"df8fffffff7f00", true, Asn1Error::none},  // [PRIVATE 4294967295]
      {"df908080800000", false, Asn1Error::bad_tag},  // 2^32
      {"df8fffffffff7f00", false, Asn1Error::bad_tag},
      {"9f", false, Asn1Error::truncated},
      {"9f81", false, Asn1Error::truncated},
      {"9f8148", false, Asn1Error::truncated},    // no length octet after the tag
  });
  Asn1Value v = parsed("df8fffffff7f00");
  EXPECT_EQ(v.tag(), Asn1Tag(ASN1_PRIVATE, 4294967295u));
  EXPECT_FALSE(v.constructed());
  Asn1Value c = parsed("bf814800");
  EXPECT_EQ(c.tag(), Asn1Tag(ASN1_CONTEXT, 200));
  EXPECT_TRUE(c.constructed());
}

// The budget counts levels below the value itself, so max_depth 3 admits four nested headers and
// the default of 64 admits 65. The row of 100000 headers has no closing octets, yet it must report
// too_deep: the budget has to stop the reader before it reaches the end of the input.
TEST(Asn1Parse, IndefiniteNestingBudget) {
  Asn1Limits limits;
  limits.max_depth = 3;
  // Depth 0 is the value itself; three nested levels fit, a fourth does not.
  run_parse_rows({{repeat("3080", 4) + repeat("0000", 4), true, Asn1Error::none},
                  {repeat("3080", 5) + repeat("0000", 5), false, Asn1Error::too_deep}},
                 limits);
  // With the default budget, deep hostile nesting ends quickly and cleanly.
  run_parse_rows({{repeat("3080", 65) + repeat("0000", 65), true, Asn1Error::none},
                  {repeat("3080", 66) + repeat("0000", 66), false, Asn1Error::too_deep},
                  {repeat("3080", 100000), false, Asn1Error::too_deep}});
}

// Reads one value from the front and reports how many octets it took. On failure neither the value
// nor the count may change, which the preset 99 and the value left from the earlier call show.
TEST(Asn1Parse, ParsePrefixAllowsTrailingBytes) {
  Asn1Value v;
  std::size_t consumed = 99;
  ASSERT_TRUE(Asn1Value::parse_prefix(Hex("020105" "3000"), v, consumed));
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(HexOf(v), "020105");
  ASSERT_TRUE(Asn1Value::parse_prefix(Hex("30800000ff"), v, consumed));
  // Four octets: the 3080 header and its closing 0000. The ff after them is left over.
  EXPECT_EQ(consumed, 4u);
  Asn1Error why;
  consumed = 99;
  EXPECT_FALSE(Asn1Value::parse_prefix(Hex("0205"), v, consumed, &why));
  EXPECT_EQ(why, Asn1Error::truncated);
  EXPECT_EQ(consumed, 99u);
  EXPECT_EQ(HexOf(v), "30800000");
}

// The constructor cannot return an error, so unreadable bytes give an empty value with a default
// tag. Callers have to test the value before using it.
TEST(Asn1Parse, ConstructorAndAccessors) {
  Asn1Value bad(Hex("0205"));
  EXPECT_TRUE(bad.empty());
  EXPECT_FALSE(bad);
  EXPECT_TRUE(!bad);
  EXPECT_EQ(bad.tag(), Asn1Tag());
  Asn1Value v(Hex("a0053003020107"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v.tag(), Asn1Tag(ASN1_CONTEXT, 0));
  EXPECT_TRUE(v.constructed());
  EXPECT_EQ(v.contents().hex(), "3003020107");
  EXPECT_EQ(v.depth(), 0u);
  Asn1Value ind(Hex("3080020107" "0000"));
  EXPECT_EQ(ind.contents().hex(), "020107") << "contents exclude the end-of-contents octets";
  EXPECT_EQ(ind.encoding().hex(), "3080020107" "0000");
  v.clear();
  EXPECT_TRUE(v.empty());
}

// ---------------------------------------------------------------------------
// Components

TEST(Asn1Components, WalkAndEnd) {
  const Asn1Value seq = parsed("300c" "020101" "0500" "0403616263" "3000");
  Asn1Value c;
  ASSERT_TRUE(seq.first_component(c));
  std::vector<std::string> seen;
  // An empty value marks the end of the walk. Reaching the end is still a success, so the loop
  // condition tests the value and the ASSERT tests the call.
  while (c) {
    seen.push_back(HexOf(c));
    EXPECT_EQ(c.depth(), 1u);
    Asn1Value next;
    ASSERT_TRUE(seq.next_component(c, next));
    c = next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"020101", "0500", "0403616263", "3000"}));
  EXPECT_EQ(seq.count_components(), 4);

  // Past the last component: success and an empty value, again and again.
  Asn1Value last;
  ASSERT_TRUE(seq.first_component(last));
  // Three steps from the first component reach the fourth and last one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(seq.next_component(last, last));
  EXPECT_EQ(HexOf(last), "3000");
  Asn1Value out = parsed("0500");
  ASSERT_TRUE(seq.next_component(last, out));
  EXPECT_TRUE(out.empty());
  // Given an empty value: success with an empty value.
  out = parsed("0500");
  ASSERT_TRUE(seq.next_component(Asn1Value(), out));
  EXPECT_TRUE(out.empty());

  // The same object as current and output steps forward in place.
  Asn1Value x;
  ASSERT_TRUE(seq.first_component(x));
  int n = 0;
  while (x) {
    ++n;
    // With one object as both input and output, the step must take the position out of x before it
    // overwrites x.
    ASSERT_TRUE(seq.next_component(x, x));
  }
  EXPECT_EQ(n, 4);

  // Even the parent itself as output.
  Asn1Value walker = seq;
  // The parent is overwritten by its own first component, so everything needed from the parent
  // must be read before the output is assigned.
  ASSERT_TRUE(walker.first_component(walker));
  EXPECT_EQ(HexOf(walker), "020101");
}

TEST(Asn1Components, EveryHeaderForm) {
  // The reader's short path takes low tag numbers with short-form lengths
  // and long-form lengths of one or two octets (minimal or not); its general
  // path takes high tag numbers, longer long forms and the indefinite form.
  // Both must give the same components, depths and walk.
  const std::string body = "020107"                                 // short form
                           "048180" + repeat("61", 128) +           // long form, one octet
                           "04820100" + repeat("62", 256) +         // long form, two octets
                           "9f2001ff"                               // high tag number
                           "048103616263"                           // non-minimal one-octet long form
                           "0483000002" "6364"                      // long form, three octets
                           "30820003" "020105"                      // constructed, non-minimal two octets
                           "3080" "0500" "0000"                     // indefinite
                           "bf81480100"                             // high tag number, constructed
                           "0500";
  // Two hex digits make one octet, so the length is half the string size. The body is 431 octets,
  // which gives the header 30 82 01af. The fixed four digits match the two length octets that 82
  // announces.
  char len[32];
  std::snprintf(len, sizeof len, "3082%04x", static_cast<unsigned>(body.size() / 2));
  const Asn1Value seq = parsed(len + body);
  struct Expect {
    Asn1Tag tag;
    bool constructed;
    std::string contents;
  } expect[] = {
      {TAG_INT, false, "07"},
      {TAG_OCTSTR, false, repeat("61", 128)},
      {TAG_OCTSTR, false, repeat("62", 256)},
      {Asn1Tag(ASN1_CONTEXT, 32), false, "ff"},
      {TAG_OCTSTR, false, "616263"},
      {TAG_OCTSTR, false, "6364"},
      {TAG_SEQ, true, "020105"},
      {TAG_SEQ, true, "0500"},
      {Asn1Tag(ASN1_CONTEXT, 200), true, "00"},
      {TAG_NULL, false, ""},
  };
  Asn1Value c, fresh;
  ASSERT_TRUE(seq.first_component(c));
  for (const Expect& e : expect) {
    SCOPED_TRACE(c.text());
    ASSERT_TRUE(c);
    EXPECT_EQ(c.tag(), e.tag);
    EXPECT_EQ(c.constructed(), e.constructed);
    EXPECT_EQ(c.contents().hex(), e.contents);
    EXPECT_EQ(c.depth(), 1u);
    Asn1Error why = Asn1Error::none;
    // The step into fresh has to come first, because the next line moves c itself. Both start from
    // the same component and must arrive at the same one.
    ASSERT_TRUE(seq.next_component(c, fresh, &why)) << asn1_error_text(why);
    ASSERT_TRUE(seq.next_component(c, c, &why)) << asn1_error_text(why);
    EXPECT_EQ(HexOf(c), HexOf(fresh)) << "stepping in place and into another value agree";
  }
  EXPECT_TRUE(c.empty());

  Asn1Value tagged, inner;
  ASSERT_TRUE(seq.first_component(tagged));
  // Six steps from the first component reach the seventh, the SEQUENCE with header 30820003.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(seq.next_component(tagged, tagged));
  // The SEQUENCE with a two-octet length: its component is one level down
  // and is a component of it, not of the top.
  ASSERT_TRUE(tagged.first_component(inner));
  EXPECT_EQ(HexOf(inner), "020105");
  EXPECT_EQ(inner.depth(), 2u);
  Asn1Value after = parsed("0500");
  Asn1Error why;
  EXPECT_FALSE(seq.next_component(inner, after, &why));
  EXPECT_EQ(why, Asn1Error::foreign_component);
  ASSERT_TRUE(tagged.next_component(inner, after));
  EXPECT_TRUE(after.empty());
  // [200] { 00 }: its one "component" is not readable.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(seq.next_component(tagged, tagged));
  EXPECT_FALSE(tagged.first_component(inner, &why));
  EXPECT_EQ(why, Asn1Error::truncated);
}

// An empty constructed value is not an error: first_component succeeds and clears its output. An
// indefinite component keeps its own 0000 in its encoding, while the one that closes the parent is
// not returned.
TEST(Asn1Components, EmptyAndIndefiniteParents) {
  Asn1Value c = parsed("0500");
  ASSERT_TRUE(parsed("3000").first_component(c));
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(parsed("3000").count_components(), 0);

  const Asn1Value ind = parsed("3080" "020101" "3080" "0500" "0000" "0000");
  ASSERT_TRUE(ind.first_component(c));
  EXPECT_EQ(HexOf(c), "020101");
  ASSERT_TRUE(ind.next_component(c, c));
  EXPECT_EQ(HexOf(c), "308005000000");
  Asn1Value inner;
  ASSERT_TRUE(c.first_component(inner));
  EXPECT_EQ(HexOf(inner), "0500");
  ASSERT_TRUE(c.next_component(inner, inner));
  EXPECT_TRUE(inner.empty());
  ASSERT_TRUE(ind.next_component(c, c));
  EXPECT_TRUE(c.empty()) << "the end-of-contents is not a component";
}

// Parsing a definite outer value checks only its own header and length. Each row therefore parses,
// and the fault appears when the walk reaches the broken component. Those before it stay readable:
// 3005 020101 0201 gives one INTEGER and then fails.
TEST(Asn1Components, UnreadableComponents) {
  struct Row {
    std::string hex;
    int readable;  // components read before the failure
    Asn1Error error;
  } rows[] = {
      {"30030205" "01", 0, Asn1Error::truncated},         // first component's length past the parent's end
      {"3006020101" "020105", 2, Asn1Error::none},
      {"3005020101" "0201", 1, Asn1Error::truncated},
      {"30050201010000", 1, Asn1Error::bad_tag},         // 00 00 inside a definite value
      {"3004020101" "02", 1, Asn1Error::truncated},
      {"30050201010480", 1, Asn1Error::indefinite_primitive},
      {"3006020101" "9f1e00", 1, Asn1Error::bad_tag},
      {"3007020101" "3080" "0500", 1, Asn1Error::missing_eoc},
      {"3004" "3080" "0000", 1, Asn1Error::none},        // indefinite component inside a definite parent
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Asn1Value seq;
    Asn1Error why = Asn1Error::none;
    ASSERT_TRUE(Asn1Value::parse(Hex(r.hex), seq, &why)) << "components are checked when read";
    Exception scope(nullptr);
    Asn1Value c;
    bool ok = seq.first_component(c, &why);
    int n = 0;
    while (ok && c) {
      ++n;
      // Copied before the step, because c is both input and output and there would otherwise be
      // nothing to compare with after a failure.
      Asn1Value keep = c;
      ok = seq.next_component(c, c, &why);
      if (!ok) {
        EXPECT_EQ(HexOf(c), HexOf(keep)) << "a failed step leaves its output alone";
      }
    }
    EXPECT_EQ(n, r.readable);
    EXPECT_EQ(ok, r.error == Asn1Error::none);
    if (!ok) {
      EXPECT_EQ(why, r.error) << asn1_error_text(why);
    }
    // A single unreadable component makes the whole count -1, even if earlier ones were read, so a
    // caller cannot take a partial count for a complete one.
    EXPECT_EQ(seq.count_components(), ok ? n : -1);
    EXPECT_EQ(cur_except, nullptr);
  }
}

// A primitive parent is refused for that reason first: the last call also passes a component that
// is not the parent's, yet it reports not_constructed. A count of -1 sets such a value apart from
// an empty SEQUENCE, which counts 0.
TEST(Asn1Components, PrimitiveOrEmptyParent) {
  Asn1Value c = parsed("0500");
  Asn1Error why;
  EXPECT_FALSE(parsed("020101").first_component(c, &why));
  EXPECT_EQ(why, Asn1Error::not_constructed);
  EXPECT_EQ(HexOf(c), "0500");
  EXPECT_FALSE(Asn1Value().first_component(c, &why));
  EXPECT_EQ(parsed("020101").count_components(), -1);
  EXPECT_FALSE(parsed("020101").next_component(parsed("0500"), c, &why));
  EXPECT_EQ(why, Asn1Error::not_constructed);
}

// The step works from where the current component lies in the parent, not from what it contains.
// Equal bytes in another buffer, a deeper component and the parent itself must all be refused,
// with the output left alone. A copy of a component still lies in the same place and is accepted.
TEST(Asn1Components, ForeignComponentIsRefused) {
  const Asn1Value seq = parsed("3007" "3003020101" "0500");
  Asn1Value inner, grandchild;
  ASSERT_TRUE(seq.first_component(inner));
  ASSERT_TRUE(inner.first_component(grandchild));

  struct Row {
    const char* name;
    Asn1Value current;
  } rows[] = {
      {"a grandchild", grandchild},
      {"the parent itself", seq},
      {"an equal value parsed from other bytes", parsed("3003020101")},
      {"a component of an equal copy in another buffer", [] {
         Asn1Value other = parsed("3007" "3003020101" "0500");
         Asn1Value c;
         other.first_component(c);
         return c;
       }()},
      {"a built value", [] {
         Asn1Value b;
         b.encode_null();
         return b;
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Asn1Value out = parsed("0101ff");
    Asn1Error why = Asn1Error::none;
    EXPECT_FALSE(seq.next_component(r.current, out, &why));
    EXPECT_EQ(why, Asn1Error::foreign_component);
    EXPECT_EQ(HexOf(out), "0101ff");
  }
  // A value is not a component of itself.
  Asn1Value next;
  EXPECT_FALSE(inner.next_component(inner, next));
  // Copies of a component are still its component.
  Asn1Value copy = inner;
  ASSERT_TRUE(seq.next_component(copy, next));
  EXPECT_EQ(HexOf(next), "0500");
}

TEST(Asn1Components, ComponentOfAValueInsideALargerBuffer) {
  // The value is a slice of a bigger buffer (a prefix read from a stream).
  DataUnit stream = Hex("ffff" "3006020101020102" "eeee");
  Asn1Value v;
  std::size_t used = 0;
  // The fragment starts at offset 2 and holds the 8 octets of the SEQUENCE and two of the eeee
  // that follow. The walk must therefore keep to the value's own end, not to that of the buffer.
  ASSERT_TRUE(Asn1Value::parse_prefix(stream.fragment(2, 10), v, used));
  EXPECT_EQ(used, 8u);
  Asn1Value c;
  ASSERT_TRUE(v.first_component(c));
  ASSERT_TRUE(v.next_component(c, c));
  EXPECT_EQ(HexOf(c), "020102");
  ASSERT_TRUE(v.next_component(c, c));
  EXPECT_TRUE(c.empty());
}

TEST(Asn1Components, NestingBudgetCoversComponentsReadLater) {
  // 30 06 30 04 30 02 30 00: depths 0..3. A budget of 2 admits depth 2 only.
  Asn1Limits limits;
  limits.max_depth = 2;
  Asn1Value v;
  // The parse succeeds although the input nests to depth 3, because definite components are not
  // opened yet. The limit stays with the value and is applied when each level is read.
  ASSERT_TRUE(Asn1Value::parse(Hex("3006300430023000"), v, nullptr, limits));
  Asn1Value d1, d2, d3 = parsed("0500");
  ASSERT_TRUE(v.first_component(d1));
  ASSERT_TRUE(d1.first_component(d2));
  EXPECT_EQ(d2.depth(), 2u);
  Asn1Error why;
  EXPECT_FALSE(d2.first_component(d3, &why));
  EXPECT_EQ(why, Asn1Error::too_deep);
  EXPECT_EQ(HexOf(d3), "0500");

  // The default budget of 64, reached through definite lengths read one
  // level at a time: 70 nested SEQUENCEs.
  std::string deep = "3000";
  // Wraps from the inside out, so each length is known when its header is made. The first round
  // turns 3000 (n = 2) into 30023000. With the innermost value, 69 rounds give 70 levels.
  for (int i = 0; i < 69; ++i) {
    char len[8];
    std::size_t n = deep.size() / 2;
    std::snprintf(len, sizeof len, n < 128 ? "%02zx" : "81%02zx", n);
    deep = "30" + std::string(len) + deep;
  }
  Asn1Value top = parsed(deep);
  Asn1Value cur = top;
  int depth = 0;
  // Goes down one level per turn until a read fails. Level 64 is the last one admitted, so the
  // failure comes from the budget and not from reaching the innermost value, which would end the
  // loop with an empty c.
  for (;;) {
    Asn1Value c;
    if (!cur.first_component(c, &why)) break;
    if (!c) break;
    cur = c;
    ++depth;
  }
  EXPECT_EQ(depth, 64);
  EXPECT_EQ(why, Asn1Error::too_deep);

  // A budget above 255 counts as 255: 300 nested SEQUENCEs, lengths in all
  // three definite forms on the way up.
  deep = "3000";
  for (int i = 0; i < 299; ++i) {
    char len[8];
    std::size_t n = deep.size() / 2;
    // The length takes one octet below 128, 81 and one octet below 256, and 82 and two octets from
    // there on. The longest of these is six digits, which fits len with its terminator.
    std::snprintf(len, sizeof len, n < 128 ? "%02zx" : n < 256 ? "81%02zx" : "82%04zx", n);
    deep = "30" + std::string(len) + deep;
  }
  limits.max_depth = 1000;
  ASSERT_TRUE(Asn1Value::parse(Hex(deep), cur, nullptr, limits));
  // The break skips the increment, so depth counts only the levels actually entered.
  for (depth = 0;; ++depth) {
    Asn1Value c;
    if (!cur.first_component(c, &why) || !c) break;
    cur = c;
  }
  EXPECT_EQ(depth, 255);
  EXPECT_EQ(why, Asn1Error::too_deep);
}

// ---------------------------------------------------------------------------
// Decoders

TEST(Asn1Decode, Integers) {
  // The rows sit on both sides of each bound. 80 alone is -128, so 128 needs the leading 00 of
  // 0080. That 00 is refused in 007f, where it adds nothing. 0080000000 is 2^31, one more than an
  // I32 holds.
  struct Row {
    const char* hex;
    bool ok;
    I32 value;
  } rows[] = {
      {"020100", true, 0},
      {"0201ff", true, -1},
      {"02017f", true, 127},
      {"02020080", true, 128},
      {"020180", true, -128},
      {"0202ff7f", true, -129},
      {"020480000000", true, INT32_MIN},
      {"02047fffffff", true, INT32_MAX},
      {"0203800000", true, -8388608},
      {"0a0102", true, 2},             // any primitive: ENUMERATED
      {"8101ff", true, -1},            // or a context tag
      {"0200", false, 0},              // no octets
      {"02020001", false, 0},          // X.690 8.3.2: not minimal
      {"0202007f", false, 0},
      {"0202ff80", false, 0},
      {"0202ffff", false, 0},
      {"02050080000000", false, 0},    // 2^31 does not fit
      {"0205ff7fffffff", false, 0},    // -2^31 - 1
      {"02050000000001", false, 0},
      {"2203020101", false, 0},        // constructed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    // No row holds 12345, so finding it afterwards proves that a refused decode did not write its
    // output.
    I32 out = 12345;
    EXPECT_EQ(parsed(r.hex).decode_int(out), r.ok);
    EXPECT_EQ(out, r.ok ? r.value : 12345);
    I32 e = 12345;
    // The enumerated decoder must accept and refuse exactly the same encodings as the integer one.
    EXPECT_EQ(parsed(r.hex).decode_enum(e), r.ok);
  }
  I32 out = 1;
  EXPECT_FALSE(Asn1Value().decode_int(out));
}

TEST(Asn1Decode, Oids) {
  // The first octet 2b is 43 = 1 * 40 + 3, giving the arcs 1.3. In the long row, 86 8c 4d is 6 *
  // 16384 + 12 * 128 + 77 = 99917. An arc is refused if its last octet still has the top bit set
  // (2b86), if it starts with 80, or if it reaches 2^32.
  struct Row {
    const char* hex;
    bool ok;
    const char* text;
  } rows[] = {
      {"06022b06", true, "1.3.6"},
      {"0600", true, ""},              // zero octets: the empty Oid
      {"800e2b06010401868c4d020202140301", true, kOidNsClass},  // any primitive
      {"06022b86", false, nullptr},
      {"0602800b", false, nullptr},
      {"06062b9080808000", false, nullptr},  // an arc of 2^32
      {"2603060101", false, nullptr},  // constructed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Oid out("1.2");
    Exception scope(nullptr);
    EXPECT_EQ(parsed(r.hex).decode_oid(out), r.ok);
    EXPECT_EQ(out.text(), r.ok ? r.text : "1.2");
    EXPECT_EQ(cur_except, nullptr);
    // The test of ok must come first, because refused rows have a null text. The empty OID
    // separates the two calls: decode_oid accepts it, but holds_oid does not.
    EXPECT_EQ(r.ok && *r.text != '\0', parsed(r.hex).holds_oid()) << "an OID of at least one arc";
  }
  EXPECT_FALSE(Asn1Value().holds_oid());
}

// The outer tag is not checked, only whether the value is primitive or constructed. A primitive
// value gives its contents. A constructed one gives its segments joined in order, so 04026869 and
// 04026a6b become 68696a6b. Each segment must itself be an OCTET STRING, and one bad segment
// refuses the whole value without touching the output.
TEST(Asn1Decode, OctetStrings) {
  struct Row {
    const char* hex;
    bool ok;
    const char* expect;
  } rows[] = {
      {"0403616263", true, "616263"},
      {"0400", true, ""},
      {"1903717821", true, "717821"},  // any primitive
      {"2400", true, ""},
      {"2408" "04026869" "04026a6b", true, "68696a6b"},  // X.690 8.7.3: segments
      {"240a" "2404" "04026869" "04026a6b", true, "68696a6b"},  // nested segments
      {"2480" "04026869" "0000", true, "6869"},
      {"24800000", true, ""},
      {"2404" "0c026869", false, nullptr},  // a segment that is not an OCTET STRING
      {"2404" "84026869", false, nullptr},
      {"2403" "040268", false, nullptr},    // unreadable segment
      {"a406" "04026869" "0500", false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    DataUnit out("unchanged");
    EXPECT_EQ(parsed(r.hex).decode_octets(out), r.ok);
    EXPECT_EQ(out.hex(), r.ok ? r.expect : DataUnit("unchanged").hex());
  }
  // Segments nested to the depth budget and no further.
  Asn1Limits limits;
  limits.max_depth = 3;
  Asn1Value v;
  // The innermost 0400 lies at depth 3, just within the budget. The value parsed next has one more
  // wrapper, which puts it at depth 4. That one still parses and fails only when the segments are
  // read.
  ASSERT_TRUE(Asn1Value::parse(Hex("2406" "2404" "24020400"), v, nullptr, limits));
  DataUnit out;
  EXPECT_TRUE(v.decode_octets(out));
  ASSERT_TRUE(Asn1Value::parse(Hex("2408" "2406" "2404" "24020400"), v, nullptr, limits));
  EXPECT_FALSE(v.decode_octets(out));
}

// A BOOLEAN needs exactly one content octet, and NULL needs none and the primitive form. Both are
// strict about length although any non-zero octet counts as TRUE.
TEST(Asn1Decode, BoolAndNull) {
  bool b = false;
  EXPECT_TRUE(parsed("0101ff").decode_bool(b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(parsed("010100").decode_bool(b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(parsed("010101").decode_bool(b));  // X.690 8.2.2: any non-zero is TRUE
  EXPECT_TRUE(b);
  EXPECT_FALSE(parsed("0100").decode_bool(b));
  EXPECT_FALSE(parsed("01020000").decode_bool(b));
  EXPECT_TRUE(parsed("0500").decode_null());
  EXPECT_FALSE(parsed("050100").decode_null());
  EXPECT_FALSE(parsed("2500").decode_null());
}

// ---------------------------------------------------------------------------
// Writing

TEST(Asn1Encode, IntegerEdgeValues) {
  // openssl asn1parse -genstr INTEGER:<value>
  struct Row {
    I32 value;
    const char* hex;
  } rows[] = {{0, "020100"},          {-1, "0201ff"},       {127, "02017f"},
              {128, "02020080"},      {-128, "020180"},     {-129, "0202ff7f"},
              {INT32_MIN, "020480000000"}, {INT32_MAX, "02047fffffff"},
              {-32768, "02028000"},   {-8388608, "0203800000"}, {255, "020200ff"}, {256, "02020100"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Asn1Value v;
    ASSERT_TRUE(v.encode_int(TAG_INT, r.value));
    EXPECT_EQ(HexOf(v), r.hex);
    I32 back = 0;
    // Decodes the hex of the row, not the value just encoded, so a mistake made the same way in
    // encoder and decoder cannot cancel out.
    ASSERT_TRUE(Asn1Value(Hex(r.hex)).decode_int(back));
    EXPECT_EQ(back, r.value);
  }
  Asn1Value e;
  ASSERT_TRUE(e.encode_enum(TAG_ENUM, 3));
  EXPECT_EQ(HexOf(e), "0a0103");
}

TEST(Asn1Encode, ByteForByte) {
  struct Row {
    const char* name;
    std::function<bool(Asn1Value&)> build;
    const char* hex;
  } rows[] = {
      {"class OID under [0] IMPLICIT",
       [](Asn1Value& v) { return v.encode_oid(Asn1Tag(ASN1_CONTEXT, 0), Oid(kOidNsClass)); },
       "800e2b06010401868c4d020202140301"},
      {"object instance [2] { SET { SEQUENCE { OID, GraphicString } } }",
       [](Asn1Value& v) {
         // Built from the inside out, because add_component takes in the component's encoding as
         // it stands. The lengths add up on the way: 16 octets of OID and 15 of name give 30 1f,
         // then 31 21, then a2 23.
         Asn1Value oid, name, seq, set;
         return oid.encode_oid(TAG_OID, Oid(kOidNsInstance)) &&
                name.encode_octets(TAG_GRAPHSTR, DataUnit("qx_nameserver")) && seq.start_construct(TAG_SEQ, 0) &&
                seq.add_component(oid) && seq.add_component(name) && set.start_construct(TAG_SET, 0) &&
                set.add_component(seq) && v.start_construct(Asn1Tag(ASN1_CONTEXT, 2), 0) && v.add_component(set);
       },
       "a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572"},
      {"SEQUENCE { OID, INTEGER, OCTET STRING }",
       [](Asn1Value& v) {
         Asn1Value a, b, c;
         return a.encode_oid(TAG_OID, Oid(kOidNsClass)) && b.encode_int(TAG_INT, -129) &&
                c.encode_octets(TAG_OCTSTR, Hex("a1b2")) && v.start_construct(TAG_SEQ) && v.add_component(a) &&
                v.add_component(b) && v.add_component(c);
       },
       "3018060e2b06010401868c4d0202021403010202ff7f0402a1b2"},
      {"NULL", [](Asn1Value& v) { return v.encode_null(); }, "0500"},
      {"BOOLEAN TRUE (DER)", [](Asn1Value& v) { return v.encode_bool(TAG_BOOL, true); }, "0101ff"},
      {"BOOLEAN FALSE", [](Asn1Value& v) { return v.encode_bool(TAG_BOOL, false); }, "010100"},
      {"empty OCTET STRING", [](Asn1Value& v) { return v.encode_octets(TAG_OCTSTR, DataUnit()); }, "0400"},
      {"empty OID", [](Asn1Value& v) { return v.encode_oid(TAG_OID, Oid()); }, "0600"},
      {"[31] NULL", [](Asn1Value& v) { return v.encode_null(Asn1Tag(ASN1_CONTEXT, 31)); }, "9f1f00"},
      {"[200] constructed", [](Asn1Value& v) { return v.start_construct(Asn1Tag(ASN1_CONTEXT, 200)); }, "bf814800"},
      {"[PRIVATE 4294967295]", [](Asn1Value& v) { return v.encode_null(Asn1Tag(ASN1_PRIVATE, 0xffffffffu)); },
       "df8fffffff7f00"},
      {"[APPLICATION 5] raw constructed",
       [](Asn1Value& v) { return v.encode_raw(Asn1Tag(ASN1_APPLICATION, 5), true, Hex("0500")); }, "65020500"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts from a value that already holds a BOOLEAN, so a builder that kept anything of the old
    // contents would give the wrong bytes.
    Asn1Value v = parsed("0101ff");
    ASSERT_TRUE(r.build(v));
    EXPECT_EQ(HexOf(v), r.hex);
    Asn1Value back;
    // Reading the bytes back must also restore tag and form, which a built value might keep apart
    // from its encoding.
    ASSERT_TRUE(Asn1Value::parse(v, back));
    EXPECT_EQ(back, v);
    EXPECT_EQ(back.tag(), v.tag());
    EXPECT_EQ(back.constructed(), v.constructed());
  }
}

TEST(Asn1Encode, ActionTypeOids) {
  // openssl asn1parse -genstr IMPLICIT:2C,OID:1.3.6.1.4.1.99917.2.2.2.20.9.<n>
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::string text = "1.3.6.1.4.1.99917.2.2.2.20.9." + std::to_string(n);
    Asn1Value v;
    ASSERT_TRUE(v.encode_oid(Asn1Tag(ASN1_CONTEXT, 2), Oid(text.c_str())));
    // The last arc is a single octet below ten, so its hex is "0" and the digit. 82 is context tag
    // 2 in primitive form, and 0e counts the 14 octets of the OID.
    EXPECT_EQ(HexOf(v), "820e2b06010401868c4d0202021409" + std::string("0") + std::to_string(n));
    Oid back;
    ASSERT_TRUE(v.decode_oid(back));
    EXPECT_EQ(back.text(), text);
  }
}

TEST(Asn1Encode, LengthOctetsGrowAsComponentsArrive) {
  // Contents crossing 127, 255 and 65535 bytes move to longer minimal
  // length forms (X.690 10.1), and every component stays readable.
  struct Row {
    int components;  // each "0400" (2 bytes)
    std::string header;
  } rows[] = {{63, "307e"},     {64, "308180"},     {127, "3081fe"},
              {128, "30820100"}, {32767, "3082fffe"}, {32768, "3083010000"}};
  // Each component takes two octets, so 63 of them give 126 = 7e in the short form, and 64 give
  // 128, the first length that needs 81. At 32768 components the contents are 65536 octets and
  // need three length octets.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.components);
    Asn1Value empty_str;
    ASSERT_TRUE(empty_str.encode_octets(TAG_OCTSTR, DataUnit()));
    Asn1Value seq;
    ASSERT_TRUE(seq.start_construct(TAG_SEQ));
    for (int i = 0; i < r.components; ++i) ASSERT_TRUE(seq.add_component(empty_str));
    // Compares the header and the first two components, which shows that the contents moved
    // correctly when the header grew.
    EXPECT_EQ(HexOf(seq).substr(0, r.header.size() + 8), r.header + "04000400");
    EXPECT_EQ(seq.encoding().size(), r.header.size() / 2 + 2u * r.components);
    Asn1Value back;
    ASSERT_TRUE(Asn1Value::parse(seq, back));
    EXPECT_EQ(back.count_components(), r.components);
  }
}

TEST(Asn1Encode, AddComponentIsAmortised) {
  // 10000 components: the encoding may move only a logarithmic number of
  // times (no copy of the whole value per component).
  Asn1Value item;
  ASSERT_TRUE(item.encode_oid(TAG_OID, Oid("1.3.6.1.4.1.99917.2.2.2.14.192.168.1.10.2.40.3.0")));
  Asn1Value list;
  ASSERT_TRUE(list.start_construct(TAG_SET));
  // The null start makes the first add count as a move. After that a changed buffer id means that
  // the encoding was copied to new storage.
  const void* last = nullptr;
  int moves = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(list.add_component(item));
    if (list.encoding().buffer_id() != last) {
      ++moves;
      last = list.encoding().buffer_id();
    }
  }
  // One item takes 24 octets, so the contents grow to 240000. Doubling the storage needs fewer
  // than 20 moves for that and a copy per component would need 10000, so 60 tells the two apart
  // without fixing the growth rule.
  EXPECT_LT(moves, 60);
  EXPECT_EQ(list.count_components(), 10000);
}

// A refused add leaves the target as it was. Refused are an empty component, a primitive or empty
// target, and a target in the indefinite form.
TEST(Asn1Encode, AddComponentRules) {
  Asn1Value prim;
  ASSERT_TRUE(prim.encode_int(TAG_INT, 1));
  Asn1Value seq;
  ASSERT_TRUE(seq.start_construct(TAG_SEQ, 0));
  EXPECT_FALSE(seq.add_component(Asn1Value())) << "an empty component";
  EXPECT_EQ(HexOf(seq), "3000");
  EXPECT_FALSE(prim.add_component(seq)) << "a primitive value takes no components";
  EXPECT_EQ(HexOf(prim), "020101");
  EXPECT_FALSE(Asn1Value().add_component(prim));

  // A parsed constructed value with a definite length can be extended...
  Asn1Value p = parsed("3003020101");
  ASSERT_TRUE(p.add_component(parsed("0500")));
  EXPECT_EQ(HexOf(p), "30050201010500");
  // ...one with the indefinite form cannot.
  Asn1Value ind = parsed("3080" "020101" "0000");
  EXPECT_FALSE(ind.add_component(prim));
  EXPECT_EQ(HexOf(ind), "30800201010000");

  // A value added to itself: the old encoding becomes the new component.
  ASSERT_TRUE(seq.add_component(prim));
  ASSERT_TRUE(seq.add_component(seq));
  EXPECT_EQ(HexOf(seq), "3008" "020101" "3003020101");

  // Changing a copy or a component never changes the original.
  Asn1Value copy = p;
  // The copy starts out with the same bytes as p, so the add must give it storage of its own
  // before writing.
  ASSERT_TRUE(copy.add_component(prim));
  EXPECT_EQ(HexOf(p), "30050201010500");
  Asn1Value outer = parsed("3005" "3003020101");
  Asn1Value inner;
  ASSERT_TRUE(outer.first_component(inner));
  ASSERT_TRUE(inner.add_component(prim));
  EXPECT_EQ(HexOf(inner), "3006020101020101");
  EXPECT_EQ(HexOf(outer), "30053003020101");
  // An extended component is no longer a component of its old parent.
  Asn1Value next;
  Asn1Error why;
  EXPECT_FALSE(outer.next_component(inner, next, &why));
  EXPECT_EQ(why, Asn1Error::foreign_component);
}

TEST(Asn1Encode, EveryAllocationFailureIsClean) {
  // Fail the n-th allocation for every n: each build either fails or gives
  // exactly the right bytes, never a wrong value reported as success.
  static int left;
  const std::string expect = "a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572";
  bool reached_success = false;
  // Each round allows one more allocation than the last and stops at the first complete success.
  // The cap of 64 ends the loop if that never comes, and the check after the loop then fails.
  for (int allow = 0; allow < 64 && !reached_success; ++allow) {
    SCOPED_TRACE(allow);
    left = allow;
    // The decrement lets exactly `allow` allocations through and refuses all later ones. The
    // lambda has no capture and can use left only because that variable is static.
    DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return left-- > 0; });
    Asn1Value oid, name, seq, set, v;
    bool ok = oid.encode_oid(TAG_OID, Oid(kOidNsInstance)) &&
              name.encode_octets(TAG_GRAPHSTR, DataUnit("qx_nameserver")) && seq.start_construct(TAG_SEQ, 0) &&
              seq.add_component(oid) && seq.add_component(name) && set.start_construct(TAG_SET, 0) &&
              set.add_component(seq) && v.start_construct(Asn1Tag(ASN1_CONTEXT, 2), 0) && v.add_component(set);
    I32 i = 0;
    Asn1Value n;
    // Runs on whatever allocations the nested build left over, so it needs its own result. A
    // failed encode has to leave n empty instead of holding part of an INTEGER.
    bool int_ok = n.encode_int(TAG_INT, 300);
    // The old hook goes back before the checks, so that only the builders run short of memory.
    DataUnit::set_alloc_hook(old);
    if (int_ok) {
      EXPECT_EQ(HexOf(n), "0202012c");
      EXPECT_TRUE(n.decode_int(i));
    } else {
      EXPECT_TRUE(n.empty());
    }
    if (ok) {
      EXPECT_EQ(HexOf(v), expect);
      reached_success = true;
    }
  }
  EXPECT_TRUE(reached_success);
}

// A value re-encoded from its own bytes, and values built one after another in one object
// (which reuses its buffer): each holds exactly what it was given, and no earlier value changes.
TEST(Asn1Encode, ReencodingFromItsOwnBytesAndReuse) {
  Asn1Value v;
  ASSERT_TRUE(v.encode_int(TAG_INT, 5));
  // The argument is made of v's own bytes. The encoder must not overwrite them before it has
  // copied them: 020105 has to arrive whole inside 04 03.
  ASSERT_TRUE(v.encode_octets(TAG_OCTSTR, v.encoding()));
  EXPECT_EQ("0403020105", HexOf(v));
  // The contents are 020105 again, so wrapping them gives the same five octets as before.
  ASSERT_TRUE(v.encode_octets(TAG_OCTSTR, v.contents()));
  EXPECT_EQ("0403020105", HexOf(v));
  Asn1Value seq, c;
  ASSERT_TRUE(seq.start_construct(TAG_SEQ));
  ASSERT_TRUE(c.encode_oid(TAG_OID, Oid("1.2.840.113549")) && seq.add_component(c));
  // Keeps the OID while c is encoded twice more. Reusing the storage of c is allowed only if no
  // other value still refers to it, which the last check proves.
  const Asn1Value first = c;
  ASSERT_TRUE(c.encode_int(TAG_INT, -129) && seq.add_component(c));
  ASSERT_TRUE(c.encode_octets(TAG_OCTSTR, DataUnit("hi")) && seq.add_component(c));
  EXPECT_EQ("301006062a864886f70d0202ff7f04026869", HexOf(seq));
  EXPECT_EQ("06062a864886f70d", HexOf(first));
}

// A refused encode or start_construct empties the value, unlike add_component, which leaves it
// unchanged. A caller must not expect the old value after a failed encode.
TEST(Asn1Encode, Refusals) {
  Asn1Value v = parsed("0500");
  EXPECT_FALSE(v.start_construct(TAG_SEQ, 1)) << "flag must be 0";
  EXPECT_TRUE(v.empty());
  v = parsed("0500");
  // The octets 2b86 stop in the middle of an arc, so this Oid cannot be written as a valid value.
  EXPECT_FALSE(v.encode_oid(TAG_OID, Oid(Hex("2b86"))));
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(v.encode_null(Asn1Tag(0, 0))) << "universal 0 is end-of-contents";
  EXPECT_FALSE(v.start_construct(Asn1Tag(4, 1)));
  EXPECT_FALSE(v.encode_int(Asn1Tag(-1, 2), 0));
  EXPECT_TRUE(v.empty());
}

// What BerWriter writes, BerCursor reads back as written, on both sides of each bound of the
// header forms: tag numbers 30/31 and the base-128 digits, lengths 127/128, 255/256,
// 65535/65536, every class, both forms; each header in its minimal size (X.690 8.1.2, 10.1).
TEST(BerWriter, HeadersReadBackAcrossTheirBounds) {
  const Asn1Tag tags[] = {TAG_INT, TAG_SEQ, Asn1Tag(ASN1_CONTEXT, 0), Asn1Tag(ASN1_CONTEXT, 30),
                          Asn1Tag(ASN1_CONTEXT, 31), Asn1Tag(ASN1_APPLICATION, 127), Asn1Tag(ASN1_APPLICATION, 128),
                          Asn1Tag(ASN1_PRIVATE, 7), Asn1Tag(ASN1_UNIVERSAL, 0x7fffffff)};
  const std::size_t lens[] = {0, 1, 127, 128, 255, 256, 65535, 65536, 1u << 20};
  for (const Asn1Tag& tag : tags) {
    for (const std::size_t len : lens) {
      for (const bool cons : {false, true}) {
        const std::string what = std::to_string(tag.aclass) + "/" + std::to_string(tag.number) + " len " +
                                 std::to_string(len) + (cons ? " constructed" : "");
        SCOPED_TRACE(what);
        BerWriter w(16);  // grows as it goes
        // The writer works from back to front, so the contents go in before their header. The
        // temporary string lives until the end of the statement, which is long enough for its
        // pointer.
        ASSERT_TRUE(w.bytes(std::string(len, '\x5a').data(), len));
        ASSERT_TRUE(w.header(tag, cons, len));
        const DataUnit bytes = w.finish();
        // Works out the smallest header on its own. A tag number below 31 fits in the first octet,
        // and larger ones add an octet per seven bits, so 128 gives 3 in all. A length below 128
        // takes one octet, and larger ones add an octet per eight bits, so 256 also gives 3.
        std::size_t id_len = 1;
        for (U32 n = tag.number; tag.number >= 31 && n != 0; n >>= 7) ++id_len;
        std::size_t len_len = 1;
        for (std::size_t n = len; len >= 0x80 && n != 0; n >>= 8) ++len_len;
        ASSERT_EQ(id_len + len_len + len, bytes.size());
        BerCursor c(bytes), body;
        BerHeader h;
        ASSERT_EQ(Asn1Error::none, c.read_value(h, body, 0, 64));
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(tag, h.tag);
        EXPECT_EQ(cons, h.constructed);
        EXPECT_EQ(id_len, h.id_len);
        EXPECT_EQ(len, body.remaining());
        // The builders write the same header.
        Asn1Value v;
        // Encodes the same tag, form and contents through Asn1Value, so the two ways of writing a
        // header cannot drift apart.
        ASSERT_TRUE(v.encode_raw(tag, cons, DataUnit(len, std::string(len, '\x5a').data())));
        EXPECT_EQ(v.encoding(), bytes);
      }
    }
  }
}

TEST(BerWriter, RefusalsLeaveItFailed) {
  struct Row {
    const char* what;
    Asn1Tag tag;
    std::size_t len;
  } rows[] = {
      {"universal 0 is end-of-contents", Asn1Tag(0, 0), 0},
      {"a class above 3", Asn1Tag(4, 1), 0},
      {"a negative class", Asn1Tag(-1, 1), 0},
      {"contents that were not written", TAG_OCTSTR, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BerWriter w;
    // A refusal is remembered: a valid call after it fails as well, and finish() returns nothing.
    // A chain of writes can therefore be checked once at the end. After finish() the same writer
    // can be used again.
    EXPECT_FALSE(w.header(r.tag, false, r.len));
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.integer(1)) << "a failed writer stays failed";
    EXPECT_TRUE(w.finish().empty());
    EXPECT_TRUE(w.integer(1) && w.ok()) << "finish() starts it afresh";
  }
  BerWriter big;
  EXPECT_FALSE(big.header(TAG_OCTSTR, false, BerWriter::kMaxSize + 1)) << "beyond the size limit";
  // put_header returns the number of octets it wrote, so 0 stands for a refusal. The 0x55 in the
  // first place shows that the buffer was not touched.
  Octet hdr[BerWriter::kMaxHeader] = {0x55};
  EXPECT_EQ(0u, BerWriter::put_header(Asn1Tag(0, 0), false, 1, hdr));
  EXPECT_EQ(0x55, hdr[0]) << "nothing is written for a refused header";
  // Out of memory while growing: the writer fails, nothing is half written.
  BerWriter w(4);
  DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return false; });
  // The writer starts with room for 4 octets, so 10 force it to grow, and the hook refuses that
  // allocation.
  EXPECT_FALSE(w.bytes("0123456789", 10));
  DataUnit::set_alloc_hook(old);
  EXPECT_TRUE(w.finish().empty());
}

// A value written back to front, components first: the bytes the builders make front to back.
TEST(BerWriter, NestedValuesAsTheBuildersMakeThem) {
  // The lowest value is written as a subtraction because 2147483648 does not fit an int. A plain
  // literal would have a wider type, and the braced list needs one type for all its elements.
  for (const I32 v : {0, 1, -1, 127, 128, -128, -129, 32767, 65535, 2147483647, -2147483647 - 1}) {
    SCOPED_TRACE(v);
    BerWriter w;
    // Reads in reverse: the OCTET STRING is written first and ends up last, and the OID ends up
    // first. Each wrap puts a header in front of everything written so far, so [3] encloses the
    // four values and the SEQUENCE then encloses [3].
    ASSERT_TRUE(w.primitive(TAG_OCTSTR, DataUnit("value")) && w.null() && w.integer(v) &&
                w.primitive(TAG_OID, Oid("1.3.6.1")) && w.wrap(Asn1Tag(ASN1_CONTEXT, 3), 0) &&
                w.wrap(TAG_SEQ, 0));
    Asn1Value seq, inner, c;
    ASSERT_TRUE(seq.start_construct(TAG_SEQ) && inner.start_construct(Asn1Tag(ASN1_CONTEXT, 3)));
    ASSERT_TRUE(c.encode_oid(TAG_OID, Oid("1.3.6.1")) && inner.add_component(c));
    ASSERT_TRUE(c.encode_int(TAG_INT, v) && inner.add_component(c));
    ASSERT_TRUE(c.encode_null() && inner.add_component(c));
    ASSERT_TRUE(c.encode_octets(TAG_OCTSTR, DataUnit("value")) && inner.add_component(c));
    ASSERT_TRUE(seq.add_component(inner));
    EXPECT_EQ(seq.encoding().hex(), w.finish().hex());
  }
}

// The two kinds of call fail differently under the same hook: add_component keeps the old value,
// while encode_int leaves its object empty.
TEST(Asn1Encode, AllocationFailure) {
  Asn1Value comp;
  ASSERT_TRUE(comp.encode_octets(TAG_OCTSTR, DataUnit("payload")));
  Asn1Value seq;
  ASSERT_TRUE(seq.start_construct(TAG_SEQ));
  ASSERT_TRUE(seq.add_component(comp));
  std::string before = HexOf(seq);
  Asn1Value keep = seq;  // shares the buffer: the next add must copy
  Asn1Value fresh = parsed("0500");
  DataUnit::AllocHook old = DataUnit::set_alloc_hook([](std::size_t) { return false; });
  EXPECT_FALSE(seq.add_component(comp));
  EXPECT_EQ(HexOf(seq), before) << "a failed add leaves the value unchanged";
  EXPECT_FALSE(fresh.encode_int(TAG_INT, 5));
  EXPECT_TRUE(fresh.empty());
  // Restored before the last comparison, which shows that the copy sharing the buffer was not
  // changed by the failed add.
  DataUnit::set_alloc_hook(old);
  EXPECT_EQ(HexOf(keep), before);
}

// ---------------------------------------------------------------------------
// Text

TEST(Asn1Text, Rendering) {
  // A value that does not suit its type's usual form is shown as hex instead: an INTEGER of five
  // octets, an OID cut short, a string with unprintable octets. A component that cannot be read is
  // shown by its error name in place of the rest.
  struct Row {
    const char* hex;
    const char* text;
  } rows[] = {
      {"300d06022b06020100" "0402a1b2" "0500", "SEQUENCE { OID 1.3.6, INTEGER 0, OCTET STRING 'a1b2'H, NULL }"},
      {"a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572",
       "[2] { SET { SEQUENCE { OID 1.3.6.1.4.1.99917.2.2.2.20.7.1, GraphicString 'qx_nameserver' } } }"},
      {"3000", "SEQUENCE { }"},
      {"0101ff", "BOOLEAN TRUE"},
      {"800105", "[0] '05'H"},
      {"4100", "[APPLICATION 1] ''H"},
      {"020200ff", "INTEGER 255"},
      {"0205ff00000000", "INTEGER 'ff00000000'H"},  // too long to decode
      {"06022b86", "OID '2b86'H"},
      {"1902010a", "GraphicString '010a'H"},        // not printable
      {"3005020101" "0201", "SEQUENCE { INTEGER 1, <truncated> }"},
      {"3080" "0500" "0000", "SEQUENCE { NULL }"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    EXPECT_EQ(parsed(r.hex).text(), r.text);
  }
  EXPECT_EQ(Asn1Value().text(), "<empty>");
}

// The limit includes the three dots, so 50 leaves 47 characters of text. NULL fits exactly in 4.
// With 3 only the dots remain, and with 0 nothing does.
TEST(Asn1Text, BoundedByMaxLen) {
  Asn1Value big;
  ASSERT_TRUE(big.encode_octets(TAG_OCTSTR, DataUnit(100000, nullptr)));
  std::string t = big.text(50);
  EXPECT_EQ(t.size(), 50u);
  EXPECT_EQ(t.substr(47), "...");
  EXPECT_EQ(t.substr(0, 14), "OCTET STRING '");
  EXPECT_EQ(parsed("0500").text(0), "");
  EXPECT_EQ(parsed("0500").text(4), "NULL");
  EXPECT_EQ(parsed("0500").text(3), "...");
}

// ---------------------------------------------------------------------------
// Hostile input: every prefix and every one-byte change of a value with
// nesting, both length forms and high tags must read (or fail) cleanly.

void walk(const Asn1Value& v, int& budget) {
  if (--budget < 0 || !v.constructed()) {
    DataUnit d;
    I32 i;
    Oid o;
    bool b;
    v.decode_octets(d);
    v.decode_int(i);
    v.decode_oid(o);
    v.decode_bool(b);
    return;
  }
  DataUnit d;
  v.decode_octets(d);
  Asn1Value c;
  if (!v.first_component(c)) return;
  while (c) {
    walk(c, budget);
    // Ends this level at the first unreadable component, because there is no position from which
    // to step on.
    if (!v.next_component(c, c)) return;
  }
}

TEST(Asn1Robustness, PrefixesAndMutations) {
  Asn1Value probe;
  Asn1Error why;
  const DataUnit good = Hex("3080"
                          "a2233121301f060e2b06010401868c4d020202140701190d71785f6e616d65736572766572"
                          "bf814803020180"
                          "2480" "04026869" "0000"
                          "9f1f00"
                          "0000");
  // The unchanged value must parse. Otherwise the mutations would only test input that is refused
  // at once.
  ASSERT_TRUE(Asn1Value::parse(good, probe, &why)) << asn1_error_text(why);
  auto exercise = [](const DataUnit& bytes) {
    Asn1Value v;
    std::size_t used = 0;
    // Run before the full parse because it accepts trailing bytes, so a mutation that shortens the
    // outer value still gets read.
    Asn1Value::parse_prefix(bytes, v, used);
    if (Asn1Value::parse(bytes, v)) {
      int budget = 1000;
      walk(v, budget);
      v.text(300);
    }
  };
  for (std::size_t n = 0; n <= good.size(); ++n) exercise(good.fragment(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // These octets change what a header means: 1f turns on the high tag form, 80 is the indefinite
    // length, 84 and 85 lie on either side of the limit on length octets, and 00 can form an
    // end-of-contents.
    for (int b : {0x00, 0x01, 0x1f, 0x30, 0x7f, 0x80, 0x81, 0x84, 0x85, 0xff}) {
      // Each mutation works on its own copy, so changes do not add up and good stays intact.
      DataUnit m = good.copy();
      m.set(i, static_cast<Octet>(b));
      exercise(m);
    }
  }
}

// readable: every component below `v` can be read with first_component/next_component.
bool readable(const Asn1Value& v) {
  // Descends through the component readers alone, which makes it an independent answer to compare
  // with the member function of the same name. The recursion is bounded because first_component
  // refuses levels beyond the value's budget.
  if (!v.constructed()) return true;
  Asn1Value c;
  if (!v.first_component(c)) return false;
  while (c) {
    if (!readable(c) || !v.next_component(c, c)) return false;
  }
  return true;
}

// readable() says of a whole value what reading every component of it finds.
TEST(Asn1Components, ReadableTellsWhatTheComponentReadersFind) {
  struct Row {
    const char* name;
    const char* hex;
    unsigned max_depth;
    bool readable;
  } rows[] = {
      {"nested definite values", "3010a20c310a300806022a03040269690500", 64, true},
      {"a primitive value", "020101", 64, true},
      {"an empty constructed value", "3000", 64, true},
      {"two-octet long-form length", "308200030201ff", 64, true},
      {"an indefinite component", "3006308005000000", 64, true},
      {"a component running past its parent", "300430050201", 64, false},
      {"a high tag number", "30039f1f00", 64, true},
      {"universal tag 0 inside", "30020000", 64, false},
      {"as deep as the budget allows", "300430023000", 2, true},
      {"one level beyond the budget", "300430023000", 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Asn1Limits limits;
    limits.max_depth = r.max_depth;
    Asn1Value v;
    Asn1Error why = Asn1Error::none;
    // Each row must parse even where it is marked unreadable. In 3004 3005 0201 the outer length
    // is right, and only the inner value announces five octets where two remain.
    ASSERT_TRUE(Asn1Value::parse(Hex(r.hex), v, &why, limits)) << asn1_error_text(why);
    EXPECT_EQ(r.readable, v.readable());
    EXPECT_EQ(r.readable, readable(v));
  }
  // Every one-octet mutation of a value with nested components.
  const DataUnit good = Hex("3013a20c310a300806022a030402696905000a0103");
  for (std::size_t i = 0; i < good.size(); ++i) {
    // All 256 values at each of 21 positions give 5376 inputs. Those that do not parse are
    // skipped, as they yield no value on which the two answers could be compared.
    for (int b = 0; b < 256; ++b) {
      DataUnit m = good.copy();
      m.set(i, static_cast<Octet>(b));
      Asn1Value v;
      if (!Asn1Value::parse(m, v)) continue;
      EXPECT_EQ(readable(v), v.readable()) << m.hex();
    }
  }
}

}  // namespace
