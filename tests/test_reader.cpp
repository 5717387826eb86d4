// The reader on files built here: every attribute message and the order in which the
// checks are taken up, the description, the strip tables, and files cut short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "reader/source_image.h"
#include "tests/lzw_encoder.h"
#include "tests/packbits_encoder.h"
#include "tests/read_knobs.h"
#include "tests/support.h"
#include "tests/zlib_streams.h"

namespace {

// A valid 2 x 3 image of 8 bits in one uncompressed strip.
TiffSpec valid_spec(bool little = true) {
  ImageSpec image;
  image.width = 2;
  image.height = 3;
  image.little = little;
  // Three rows of two samples match width 2 and height 3, and every value fits in 8 bits, so the
  // one strip holds exactly 6 bytes; the "strip too short" and "strip too long" cases below move
  // that count by one.
  image.rows = {{1, 2}, {3, 4}, {5, 6}};
  return image_tiff(image);
}

// Erases every field carrying the tag, so duplicates go too; a tag that is absent leaves the
// fields unchanged.
void remove_tag(TiffSpec& tiff, uint16_t tag) {
  std::erase_if(tiff.fields, [tag](const Field& f) { return f.tag == tag; });
}

// The first field with the same tag is replaced where it stands, keeping its place in the
// directory order.
void set_field(TiffSpec& tiff, Field field) {
  for (Field& f : tiff.fields)
    if (f.tag == field.tag) {
      f = std::move(field);
      return;
    }
  // A new tag goes to the front, not the back, so a test can reach the field it just added as
  // fields[0].
  tiff.fields.insert(tiff.fields.begin(), std::move(field));
}

// The fault message of reading bytes as a source, or "" when the read passes.
std::string read_fault(const TempDir& dir, const Bytes& bytes, bool take_rows = true) {
  // Every call writes over the same s.tif in the directory, so a case never sees the file of the
  // case before it.
  const std::string path = dir / "s.tif";
  write_file(path, bytes);
  try {
    // Reading the whole image runs every check, the strip tables included; the probe stops after
    // the attributes and the description.
    if (take_rows) {
      read_whole_image(path);
    } else {
      SourceImage probe;
      probe_source_image(path.c_str(), probe);
    }
  } catch (const SourceFault& fault) {
    return fault.message;
  }
  // The empty string stands for success, so a case expecting "" passes only when no fault was
  // thrown at all.
  return "";
}

// One row of a check table: a name for the trace, an edit applied to a fresh valid file, and the
// exact message the read must give.
struct AttributeCase {
  const char* name;
  std::function<void(TiffSpec&)> edit;
  const char* message;
};

}  // namespace

TEST(ReadSourceImage, AttributeChecksInOrder) {
  // Most cases break one attribute. The paired ones break two, where each edit alone gives a
  // different message, so the message that comes out shows which check the reader takes up first.
  const std::vector<AttributeCase> cases = {
      {"valid", [](TiffSpec&) {}, ""},
      {"width absent", [](TiffSpec& s) { remove_tag(s, 256); }, "primary image attribute not found."},
      {"width SHORT count 2",
       [](TiffSpec& s) {
         // A width of two SHORT values counts as absent, not as its first value, and gives the
         // message of a missing width.
         set_field(s, short_field(256, {2, 2}));
       },
       "primary image attribute not found."},
      {"width ASCII", [](TiffSpec& s) { set_field(s, ascii_field(256, "2\0")); }, "primary image attribute not found."},
      {"width 0", [](TiffSpec& s) { set_field(s, long_field(256, {0})); }, "primary image attribute not found."},
      {"height absent", [](TiffSpec& s) { remove_tag(s, 257); }, "primary image attribute not found."},
      {"photometric LONG", [](TiffSpec& s) { set_field(s, long_field(262, {1})); },
       "primary image attribute not found."},
      {"photometric 65535", [](TiffSpec& s) { set_field(s, short_field(262, {65535})); },
       "primary image attribute not found."},
      {"presence before size",
       [](TiffSpec& s) {
         // Alone, a width of 2^31 gives "too large image size." (next case), but with Photometric
         // removed the missing attribute wins: presence is checked before size.
         set_field(s, long_field(256, {2147483648u}));
         remove_tag(s, 262);
       },
       "primary image attribute not found."},
      {"width 2^31", [](TiffSpec& s) { set_field(s, long_field(256, {2147483648u})); }, "too large image size."},
      {"height 2^32-1", [](TiffSpec& s) { set_field(s, long_field(257, {4294967295u})); }, "too large image size."},
      {"RGB",
       [](TiffSpec& s) {
         // RGB with three samples is refused at its Photometric before the sample count is looked
         // at.
         set_field(s, short_field(262, {2}));
         set_field(s, short_field(277, {3}));
       },
       "bad photometric interpretation."},
      {"photometric 5", [](TiffSpec& s) { set_field(s, short_field(262, {5})); }, "bad photometric interpretation."},
      {"WhiteIsZero", [](TiffSpec& s) { set_field(s, short_field(262, {0})); }, ""},
      {"palette", [](TiffSpec& s) { set_field(s, short_field(262, {3})); }, ""},
      {"mask", [](TiffSpec& s) { set_field(s, short_field(262, {4})); }, ""},
      {"samples 2", [](TiffSpec& s) { set_field(s, short_field(277, {2})); }, "too many samples per pixel."},
      {"samples 0", [](TiffSpec& s) { set_field(s, short_field(277, {0})); }, ""},
      {"bits 17", [](TiffSpec& s) { set_field(s, short_field(258, {17})); }, "too many bits per sample."},
      {"samples before bits",
       [](TiffSpec& s) {
         // Bits 17 alone gives "too many bits per sample.", but three samples is reported instead:
         // the sample count is checked before the depth.
         set_field(s, short_field(258, {17}));
         set_field(s, short_field(277, {3}));
       },
       "too many samples per pixel."},
      {"sample format 1", [](TiffSpec& s) { set_field(s, short_field(339, {1})); }, ""},
      {"sample format 2 (signed)", [](TiffSpec& s) { set_field(s, short_field(339, {2})); }, ""},
      {"sample format 4 (undefined)", [](TiffSpec& s) { set_field(s, short_field(339, {4})); }, ""},
      {"sample format 0", [](TiffSpec& s) { set_field(s, short_field(339, {0})); }, "bad sample format."},
      {"sample format 3 (float)", [](TiffSpec& s) { set_field(s, short_field(339, {3})); }, "bad sample format."},
      {"sample format 5 (complex)", [](TiffSpec& s) { set_field(s, short_field(339, {5})); }, "bad sample format."},
      {"sample format 6", [](TiffSpec& s) { set_field(s, short_field(339, {6})); }, "bad sample format."},
      {"sample format 7", [](TiffSpec& s) { set_field(s, short_field(339, {7})); }, "bad sample format."},
      {"sample format 65535", [](TiffSpec& s) { set_field(s, short_field(339, {65535})); }, "bad sample format."},
      {"sample format 3 as LONG is absent", [](TiffSpec& s) { set_field(s, long_field(339, {3})); }, ""},
      {"sample format SHORT count 2 is absent",
       [](TiffSpec& s) {
         // Two SampleFormat values count as absent, so even float's 3 passes here, as it does with
         // a LONG 3.
         set_field(s, short_field(339, {3, 3}));
       },
       ""},
      {"bits before sample format",
       [](TiffSpec& s) {
         // A float format with 32 bits is refused at its depth, before the format is looked at.
         set_field(s, short_field(339, {3}));
         set_field(s, short_field(258, {32}));
       },
       "too many bits per sample."},
      {"sample format before planar configuration",
       [](TiffSpec& s) {
         // Format 3 and planar 3 are each refused alone; the format message shows format is
         // checked before planar configuration.
         set_field(s, short_field(339, {3}));
         set_field(s, short_field(284, {3}));
       },
       "bad sample format."},
      {"planar 0", [](TiffSpec& s) { set_field(s, short_field(284, {0})); }, "bad planar configuration."},
      {"planar 1", [](TiffSpec& s) { set_field(s, short_field(284, {1})); }, ""},
      {"planar 2: one sample, the same bytes", [](TiffSpec& s) { set_field(s, short_field(284, {2})); }, ""},
      {"planar 3", [](TiffSpec& s) { set_field(s, short_field(284, {3})); }, "bad planar configuration."},
      {"planar 2 then fill order 0",
       [](TiffSpec& s) {
         // Planar 2 passes with one sample, so the next check, fill order, is the one that fails.
         set_field(s, short_field(284, {2}));
         set_field(s, short_field(266, {0}));
       },
       "bad fill order."},
      {"planar 3 before fill order 0",
       [](TiffSpec& s) {
         // With both planar and fill order bad, the planar message comes out, so planar
         // configuration is checked before fill order.
         set_field(s, short_field(284, {3}));
         set_field(s, short_field(266, {0}));
       },
       "bad planar configuration."},
      {"bits before planar 3",
       [](TiffSpec& s) {
         // Bits 17 is reported over planar 3: depth precedes planar configuration.
         set_field(s, short_field(284, {3}));
         set_field(s, short_field(258, {17}));
       },
       "too many bits per sample."},
      {"planar 2 with RGB is still RGB",
       [](TiffSpec& s) {
         // Planar 2 does not excuse RGB; the photometric check still fires.
         set_field(s, short_field(284, {2}));
         set_field(s, short_field(262, {2}));
       },
       "bad photometric interpretation."},
      {"planar 2 with three samples",
       [](TiffSpec& s) {
         // Three samples are refused even with planar 2, by the sample count check.
         set_field(s, short_field(284, {2}));
         set_field(s, short_field(277, {3}));
       },
       "too many samples per pixel."},
      {"planar 2 then compression 7",
       [](TiffSpec& s) {
         // Planar 2 passes, so the compression check is reached and refuses 7.
         set_field(s, short_field(284, {2}));
         set_field(s, short_field(259, {7}));
       },
       "unknown image compression method."},
      {"fill order 0", [](TiffSpec& s) { set_field(s, short_field(266, {0})); }, "bad fill order."},
      {"fill order 3", [](TiffSpec& s) { set_field(s, short_field(266, {3})); }, "bad fill order."},
      {"compression 7", [](TiffSpec& s) { set_field(s, short_field(259, {7})); }, "unknown image compression method."},
      {"compression before predictor",
       [](TiffSpec& s) {
         // Compression 7 is reported over predictor 3, so compression is checked first.
         set_field(s, short_field(259, {7}));
         set_field(s, short_field(317, {3}));
       },
       "unknown image compression method."},
      {"compression 5 as LONG is absent", [](TiffSpec& s) { set_field(s, long_field(259, {5})); }, ""},
      {"predictor 3", [](TiffSpec& s) { set_field(s, short_field(317, {3})); }, "unknown differencing predictor."},
      {"tiled: no strip offsets", [](TiffSpec& s) { s.strip_fields = false; }, "strip offset not found."},
      {"strip offsets ASCII",
       [](TiffSpec& s) {
         // With the generated strip tables turned off, an ASCII StripOffsets is the only one left,
         // and it counts as missing.
         s.strip_fields = false;
         s.fields.push_back(ascii_field(273, "x\0"));
       },
       "strip offset not found."},
      {"no strip byte counts",
       [](TiffSpec& s) {
         // One LONG offset is present but no StripByteCounts, so the reader moves on and fails at
         // the counts.
         s.strip_fields = false;
         s.fields.push_back(long_field(273, {8}));
       },
       "strip bytes count not found."},
      {"RowsPerStrip 1 wants 3 offsets", [](TiffSpec& s) { set_field(s, long_field(278, {1})); },
       "bad number of strip offset."},
      {"RowsPerStrip SHORT count 2 is absent",
       [](TiffSpec& s) {
         // Two RowsPerStrip values count as absent, so the whole image is one strip and the single
         // generated strip matches.
         set_field(s, short_field(278, {1, 1}));
       },
       ""},
      {"RowsPerStrip 0 is absent", [](TiffSpec& s) { set_field(s, long_field(278, {0})); }, ""},
      {"RowsPerStrip 4294967295", [](TiffSpec& s) { set_field(s, long_field(278, {4294967295u})); }, ""},
      {"RowsPerStrip above height", [](TiffSpec& s) { set_field(s, short_field(278, {50})); }, ""},
      {"strip too short", [](TiffSpec& s) { s.strips[0].pop_back(); }, "too few codes."},
      {"strip too long", [](TiffSpec& s) { s.strips[0].push_back(0); }, "too many codes."},
      {"compression 32773 selects PackBits", [](TiffSpec& s) { set_field(s, short_field(259, {32773})); },
       "MPB too few codes."},
      {"compression 5 selects LZW", [](TiffSpec& s) { set_field(s, short_field(259, {5})); },
       "LZW missing first clear code."},
  };
  // Every case runs in both byte orders, so the checks must not depend on how the values are
  // stored.
  TempDir dir;
  for (bool little : {true, false})
    for (const AttributeCase& c : cases) {
      // The trace names the case and the byte order, so a failure points at one combination.
      SCOPED_TRACE(std::string(c.name) + (little ? " little" : " big"));
      // Each case starts from a fresh valid file, so edits never pile up from one case to the
      // next.
      TiffSpec tiff = valid_spec(little);
      c.edit(tiff);
      EXPECT_EQ(read_fault(dir, build_tiff(tiff)), c.message);
    }
}

// Height 10 with 3 rows per strip gives 4 strips, since the last one holds the one row left over.
// Tables of any other length are refused, while SHORT tables of the right length are accepted.
TEST(ReadSourceImage, StripCountsFollowRowsPerStrip) {
  // Height 10 with 3 rows per strip: 4 strips.
  ImageSpec image;
  image.width = 1;
  image.height = 10;
  image.rows_per_strip = 3;
  // Width 1 at 8 bits makes each row one byte holding its row number, so the strips hold 3, 3, 3
  // and 1 bytes.
  for (int r = 0; r < 10; ++r) image.rows.push_back({uint16_t(r)});
  TempDir dir;
  TiffSpec tiff = image_tiff(image);
  EXPECT_EQ(read_fault(dir, build_tiff(tiff)), "");
  // Each variant copies the valid spec and swaps only the strip tables, so the message can come
  // from those tables alone.
  TiffSpec three_offsets = tiff;
  three_offsets.strip_fields = false;
  // Three offsets for four strips: the offset table is the one whose length is wrong.
  three_offsets.fields.push_back(long_field(273, {8, 9, 10}));
  three_offsets.fields.push_back(long_field(279, {3, 3, 3, 1}));
  EXPECT_EQ(read_fault(dir, build_tiff(three_offsets)), "bad number of strip offset.");
  TiffSpec five_counts = tiff;
  five_counts.strip_fields = false;
  // Four offsets stepping 8, 11, 14, 17 by the counts 3, 3, 3, 1, plus a fifth count: only the
  // byte count table has the wrong length.
  five_counts.fields.push_back(long_field(273, {8, 11, 14, 17}));
  five_counts.fields.push_back(long_field(279, {3, 3, 3, 1, 0}));
  EXPECT_EQ(read_fault(dir, build_tiff(five_counts)), "bad number of strip bytes count.");
  TiffSpec short_tables = tiff;
  short_tables.strip_fields = false;
  // The same tables stored as SHORT are read as readily as LONG.
  short_tables.fields.push_back(short_field(273, {8, 11, 14, 17}));
  short_tables.fields.push_back(short_field(279, {3, 3, 3, 1}));
  EXPECT_EQ(read_fault(dir, build_tiff(short_tables)), "");
}

namespace {

// An image of the given depth whose samples run through the whole range of that depth.
ImageSpec ramp_image(int32_t width, int32_t height, int32_t bits, uint32_t rows_per_strip) {
  ImageSpec image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  image.rows_per_strip = rows_per_strip;
  // The largest sample of the depth, used as a mask. For example 1 bit gives 1 and 16 bits gives
  // 65535, so every value stays in range.
  const uint32_t top = (1u << bits) - 1;
  for (int32_t r = 0; r < height; ++r) {
    std::vector<uint16_t> row;
    // The position r*37 + c*11 is multiplied in wrapping 32-bit arithmetic, shifted right by 7 and
    // masked. For r = 0, c = 1 at 8 bits: 11 * 2654435761 wraps to 3428989595, which gives
    // 26788981 after the shift and 117 after the mask.
    for (int32_t c = 0; c < width; ++c) row.push_back(uint16_t((uint32_t(r * 37 + c * 11) * 2654435761u >> 7) & top));
    image.rows.push_back(row);
  }
  return image;
}

// The samples read, or the fault.
struct ReadOutcome {
  // Left empty when the read fails.
  std::vector<std::vector<uint16_t>> rows;
  // Left empty when the read passes.
  std::string fault;
};

// Reads a file that is already in place, so a test can build a file by hand and read it without it
// being written over.
ReadOutcome read_samples_at(const std::string& path) {
  ReadOutcome outcome;
  try {
    // The image is kept only long enough to copy out its rows of samples.
    outcome.rows = read_whole_image(path).rows();
  } catch (const SourceFault& fault) {
    outcome.fault = fault.message;
  }
  return outcome;
}

// Writes the bytes to s.tif and reads them back, so the file of the call before is always
// replaced.
ReadOutcome read_samples(const TempDir& dir, const Bytes& bytes) {
  const std::string path = dir / "s.tif";
  write_file(path, bytes);
  return read_samples_at(path);
}

// The strips placed after the directory, so that the file can end inside the last one.
Bytes strips_after_directory(TiffSpec tiff, const std::vector<uint32_t>& counts, const Bytes& stored) {
  // The stored strips are dropped, so the built file is only header and directory, and its length
  // is where the strip bytes will begin.
  tiff.strips.clear();
  tiff.strip_fields = false;
  // Zero offsets stand in until that length is known. The final table has the same count and type,
  // so the directory keeps the size measured here.
  std::vector<uint32_t> offsets(counts.size(), 0);
  tiff.fields.push_back(long_field(273, offsets));
  tiff.fields.push_back(long_field(279, counts));
  // The length of the first build. Each offset is the running sum from it, so the strips lie back
  // to back right after the directory.
  uint32_t at = uint32_t(build_tiff(tiff).size());
  for (size_t s = 0; s < counts.size(); ++s) {
    offsets[s] = at;
    at += counts[s];
  }
  // fields.size() - 2 is the offset table pushed above, since the count table was pushed after it.
  tiff.fields[tiff.fields.size() - 2] = long_field(273, offsets);
  Bytes bytes = build_tiff(tiff);
  // The stored bytes go in unchanged, and may end before the counts say, so the file can stop
  // inside the last strip.
  bytes.insert(bytes.end(), stored.begin(), stored.end());
  return bytes;
}

}  // namespace

TEST(ReadSourceImage, LastUncompressedStripStoredWhole) {
  // Many writers store a short last strip as a whole strip: the padding rows are not read, and
  // every other byte count keeps its exact check.
  struct Case {
    const char* name;
    int extra_last;    // bytes added to the last strip beyond its own rows' bytes: -1 for a whole strip
    int extra_middle;  // bytes added to the first strip
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"own rows only", 0, 0, ""},
      {"a whole strip", -1, 0, ""},
      {"one byte over a whole strip", -2, 0, "too many codes."},
      {"one byte under a whole strip", -3, 0, "too many codes."},
      {"one byte over its own rows", 1, 0, "too many codes."},
      {"a middle strip one byte over", -1, 1, "too many codes."},
  };
  TempDir dir;
  for (int32_t bits : {1, 8, 12, 16})
    for (bool little : {true, false})
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits" + (little ? " little" : " big"));
        // 5 x 7 in strips of 3 rows gives strips of 3, 3 and 1 rows; only the last is short.
        ImageSpec image = ramp_image(5, 7, bits, 3);  // strips of 3, 3 and 1 rows
        image.little = little;
        TiffSpec tiff = image_tiff(image);
        // Rows are rounded up to whole bytes: 5 samples give 1 byte at 1 bit, 5 at 8, 8 at 12 (60
        // bits) and 10 at 16.
        const size_t row_bytes = (size_t(5) * size_t(bits) + 7) / 8;
        const size_t whole = 3 * row_bytes, own = tiff.strips.back().size();
        // The builder gives the last strip only its own one row.
        ASSERT_EQ(own, row_bytes);
        // At 8 bits the row is 5 bytes, so the last strip is 5 bytes (its own row) or 15 (a whole
        // strip), and both pass. Lengths of 16, 14 or 6 bytes are refused.
        const size_t last = c.extra_last == -1   ? whole
                            : c.extra_last == -2 ? whole + 1
                            : c.extra_last == -3 ? whole - 1
                                                 : own + size_t(c.extra_last);
        // The extra bytes are 0xA5, not zeros, so padding read as samples would show up in the row
        // comparison.
        tiff.strips.back().resize(last, 0xA5);
        // With a whole last strip allowed, a first strip one byte long is still refused: only the
        // last strip gets the whole-strip allowance.
        tiff.strips.front().resize(tiff.strips.front().size() + size_t(c.extra_middle), 0xA5);
        const ReadOutcome outcome = read_samples(dir, build_tiff(tiff));
        EXPECT_EQ(outcome.fault, c.fault);
        // Rows are compared only where no fault is expected, since a failed read leaves them
        // empty.
        if (*c.fault == '\0') {
          EXPECT_EQ(outcome.rows, image.rows);
        }
      }
}

TEST(ReadSourceImage, WholeStripLayoutsBeyondTheUsual) {
  TempDir dir;
  // RowsPerStrip beyond the height: the one strip may hold RowsPerStrip rows.
  ImageSpec tall_strip = ramp_image(6, 3, 8, 50);
  TiffSpec one_strip = image_tiff(tall_strip);
  // 50 rows of 6 one-byte samples is 300 bytes; the 282 bytes of padding are accepted and not
  // read.
  one_strip.strips[0].resize(50 * 6, 0);
  EXPECT_EQ(read_samples(dir, build_tiff(one_strip)).rows, tall_strip.rows);
  // Padding running past the end of the file is never read.
  ImageSpec image = ramp_image(4, 5, 16, 2);
  TiffSpec tiff = image_tiff(image);
  std::vector<uint32_t> counts;
  Bytes stored;
  for (const Bytes& strip : tiff.strips) {
    counts.push_back(uint32_t(strip.size()));
    stored.insert(stored.end(), strip.begin(), strip.end());
  }
  counts.back() = 2 * 4 * 2;  // a whole strip of two rows, only one of them in the file
  // The last count claims 16 bytes, but the file ends after the 8 of the strip's one row. The read
  // still passes, because the missing 8 are padding.
  const ReadOutcome cut = read_samples(dir, strips_after_directory(tiff, counts, stored));
  EXPECT_EQ(cut.fault, "");
  EXPECT_EQ(cut.rows, image.rows);
  // A compressed last strip keeps its exact end: PackBits decoding a whole strip is refused.
  ImageSpec packed = ramp_image(4, 3, 8, 2);
  TiffSpec packbits = image_tiff(packed);
  set_field(packbits, short_field(259, {32773}));
  // A PackBits header of 7 copies the next 8 bytes, so the first strip decodes to its two rows and
  // the last decodes to 8 bytes, a whole strip where it holds one row of 4.
  packbits.strips = {{0x07, 1, 2, 3, 4, 5, 6, 7, 8}, {0x07, 9, 9, 9, 9, 0, 0, 0, 0}};
  EXPECT_EQ(read_samples(dir, build_tiff(packbits)).fault, "MPB too many codes.");
  // A header of 3 copies 4 bytes, exactly the last strip's one row, and is accepted.
  packbits.strips[1] = {0x03, 9, 9, 9, 9};
  EXPECT_EQ(read_samples(dir, build_tiff(packbits)).fault, "");
}

TEST(ReadSourceImage, HeaderFaults) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Fewer than four bytes, or a wrong byte order or magic number, gives "bad magic number.", while
  // a good magic number with the offset cut short gives "unexpected end of file.". A BigTIFF
  // header passes only with an offset size of 8 and its next two bytes zero.
  const std::vector<Case> cases = {
      {"empty", {}, "bad magic number."},
      {"three bytes", {'I', 'I', 42}, "bad magic number."},
      {"IM", {'I', 'M', 42, 0, 8, 0, 0, 0}, "bad magic number."},
      {"44", {'I', 'I', 44, 0, 8, 0, 0, 0}, "bad magic number."},
      {"BigTIFF, offsets of 4 bytes", {'I', 'I', 43, 0, 4, 0, 0, 0, 8, 0, 0, 0}, "bad magic number."},
      {"BigTIFF, bytes 6-7 not 0", {'M', 'M', 0, 43, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16}, "bad magic number."},
      {"BigTIFF cut in its offset", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0}, "unexpected end of file."},
      {"BigTIFF cut after its offset size", {'M', 'M', 0, 43, 0, 8}, "unexpected end of file."},
      {"BigTIFF directory beyond the end",
       {'I', 'I', 43, 0, 8, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0},
       "unexpected end of file."},
      {"big 42 in a little file", {'I', 'I', 0, 42, 8, 0, 0, 0}, "bad magic number."},
      {"not a TIFF", {'P', 'K', 3, 4, 0, 0, 0, 0}, "bad magic number."},
      {"four bytes", {'M', 'M', 0, 42}, "unexpected end of file."},
      {"directory beyond the end", {'I', 'I', 42, 0, 100, 0, 0, 0}, "unexpected end of file."},
  };
  // The header cases share one file name, which read_fault writes over each time.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_fault(dir, c.bytes), c.message);
  }
  // A path that does not exist must throw; ADD_FAILURE marks the case where no fault came.
  try {
    read_whole_image(dir / "missing.tif");
    ADD_FAILURE();
  } catch (const SourceFault& fault) {
    EXPECT_STREQ(fault.message, "file not found.");
  }
  try {
    // A directory in place of a file also gives "file not found.".
    read_whole_image(dir.path);
    ADD_FAILURE();
  } catch (const SourceFault& fault) {
    EXPECT_STREQ(fault.message, "file not found.");
  }
}

TEST(ReadSourceImage, Descriptions) {
  struct Case {
    const char* name;
    std::optional<Field> field;
    std::optional<std::string> expected;
  };
  // 13 bytes with the NUL, too long for a classic entry, so the text is stored at an offset.
  Field long_text = ascii_field(270, std::string("hello, world\0", 13));
  // Text after the first NUL is dropped: the description is read as a C string.
  Field embedded_nul = ascii_field(270, std::string("ab\0cd\0", 6));
  // Four bytes fit in the classic value field itself.
  Field four = ascii_field(270, std::string("abc\0", 4));
  Field five = ascii_field(270, std::string("abcd\0", 5));
  // Type 2 (ASCII) with count 0: the description is present but empty, not absent.
  Field zero = Field{270, 2, {}, {}, 0u, {}};
  // Stored without a NUL, the three bytes still come back as a terminated string.
  Field no_nul = ascii_field(270, "xyz");
  // A SHORT under the description tag is not text, so no description is produced at all.
  Field wrong_type = short_field(270, {65});
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},          {"at an offset", long_text, "hello, world"},
      {"ends at an embedded NUL", embedded_nul, "ab"}, {"count 4 in the value field", four, "abc"},
      {"count 5 at an offset", five, "abcd"},          {"count 0", zero, ""},
      {"stored without its NUL", no_nul, "xyz"},       {"not ASCII", wrong_type, std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffSpec tiff = valid_spec();
    if (c.field) set_field(tiff, *c.field);
    write_file(dir / "d.tif", build_tiff(tiff));
    WholeImage image = read_whole_image(dir / "d.tif");
    // Presence must match first; the ASSERT stops this case before dereferencing a null
    // description.
    ASSERT_EQ(image.description != nullptr, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(std::string(image.description.get()), *c.expected);
    }
  }
}

TEST(ReadSourceImage, DescriptionCutShortByTheEndOfTheFile) {
  TempDir dir;
  TiffSpec tiff = valid_spec();
  Field text = ascii_field(270, "abcdefgh");
  // The count claims far more text than the file holds.
  text.count = 4294967295u;  // count + 1 must not wrap to 0
  set_field(tiff, text);
  // Point the text at three bytes appended to the file.
  tiff.fields[0].value_field = uint32_t(build_tiff(tiff).size());
  Bytes bytes = build_tiff(tiff);
  // The file ends three bytes into the claimed text, so the description holds what is there,
  // "XYZ", and the read does not fail.
  bytes.insert(bytes.end(), {'X', 'Y', 'Z'});
  const std::string path = dir / "d.tif";
  write_file(path, bytes);
  WholeImage image = read_whole_image(path);
  ASSERT_TRUE(image.description);
  EXPECT_STREQ(image.description.get(), "XYZ");
}

TEST(ReadSourceImage, ProbeWithoutRowsSkipsTheStripChecks) {
  TempDir dir;
  // Big-endian, with no strip tables at all.
  TiffSpec tiff = valid_spec(false);
  tiff.strip_fields = false;
  set_field(tiff, ascii_field(270, std::string("probe\0", 6)));
  // The probe passes without strip tables, while the full read fails at them: the strip checks
  // belong to reading rows alone.
  EXPECT_EQ(read_fault(dir, build_tiff(tiff), false), "");
  EXPECT_EQ(read_fault(dir, build_tiff(tiff), true), "strip offset not found.");
  SourceImage probe;
  // This probes the file written by the last read_fault call, to check the values the probe fills
  // in.
  probe_source_image((dir / "s.tif").c_str(), probe);
  EXPECT_EQ(probe.width, 2);
  EXPECT_EQ(probe.height, 3);
  EXPECT_EQ(probe.bits_per_sample, 8);
  EXPECT_STREQ(probe.description.get(), "probe");
}

TEST(ReadSourceImage, HugeClaimsFailAtOnce) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(TiffSpec&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"2^31-1 squared samples",
       [](TiffSpec& s) {
         // A 2^31-1 square image is below the size limit but cannot be held, so the fault is the
         // allocation one.
         set_field(s, long_field(256, {2147483647u}));
         set_field(s, long_field(257, {2147483647u}));
       },
       "cell memory allocation error."},
      {"2^31-1 strips of one row",
       [](TiffSpec& s) {
         // Height 2^31-1 with one row per strip needs 2^31-1 strips.
         set_field(s, long_field(257, {2147483647u}));
         set_field(s, long_field(278, {1}));
         s.strip_fields = false;
         Field offsets = long_field(273, {});
         // The table claims 2^31-1 LONG entries, about 8 GiB, at offset 8 of a file far shorter,
         // so reading it ends the file; the count matches the strips, so no count message comes
         // first.
         offsets.count = 2147483647u;
         offsets.value_field = 8;
         s.fields.push_back(offsets);
       },
       "unexpected end of file."},
  };
  // Each case edits its own fresh valid file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffSpec tiff = valid_spec();
    c.edit(tiff);
    EXPECT_EQ(read_fault(dir, build_tiff(tiff)), c.message);
  }
}

// A mapped file shortened under its reader raises SIGBUS where its bytes are gone; the handler
// covers them with zeros and marks the stream, and the reader turns that mark into its fault.
TEST(SourceStream, FileShrinkingUnderItsMappingReadsZerosAndIsMarked) {
  TempDir dir;
  const std::string path = dir / "s.bin";
  // 1 MiB of 7s, large enough for the stream to map it.
  write_file(path, Bytes(1 << 20, 7));
  ByteStream stream;
  ASSERT_TRUE(stream_open(stream, path.c_str()));
  ASSERT_TRUE(stream.mapped);
  // Before the file shrinks, a read gives the real byte and no mark.
  stream_seek(stream, 1000);
  EXPECT_EQ(stream_read_byte(stream), 7);
  EXPECT_FALSE(stream_vanished(stream));
  // Truncating to zero while mapped removes the bytes under the mapping.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  stream_seek(stream, 500000);
  // Position 500000 no longer exists in the file, so the read gives 0 and sets the vanished mark.
  EXPECT_EQ(stream_read_byte(stream), 0);
  EXPECT_TRUE(stream_vanished(stream));
  stream_close(stream);
  // Opened again, the empty file is just empty.
  ASSERT_TRUE(stream_open(stream, path.c_str()));
  EXPECT_FALSE(stream_vanished(stream));
  EXPECT_EQ(stream_read_byte(stream), -1);
}

TEST(SourceStream, LargeFilesReadThroughSpansLikeSmallOnes) {
  // Positions around span edges, seeks back and forth, blocks across spans, the end.
  TempDir dir;
  const std::string path = dir / "big.bin";
  // Two full spans and 12345 bytes more, so the last span is partial.
  Bytes bytes(stream_map_size * 2 + 12345);
  // The byte at i mixes i*7 with i/251, so bytes from the wrong span or offset are unlikely to
  // match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
  write_file(path, bytes);
  ByteStream stream;
  stream_open(stream, path.c_str());
  ASSERT_TRUE(stream.mapped);
  // Positions are the first byte, both sides of the first span edge, a seek back to 5, the last
  // byte, and a point inside the second span.
  for (uint64_t position : {uint64_t{0}, uint64_t{stream_map_size - 1}, uint64_t{stream_map_size}, uint64_t{5},
                            uint64_t{bytes.size() - 1}, uint64_t{stream_map_size * 2 - 3}}) {
    stream_seek(stream, position);
    EXPECT_EQ(stream_read_byte(stream), bytes[position]) << position;
    // Each byte read moves the position by exactly one, whichever span it came from.
    EXPECT_EQ(stream_position(stream), position + 1);
  }
  // A block of map_size + 20 bytes from 10 before the first edge ends 10 past the second, so it
  // crosses two span edges.
  stream_seek(stream, stream_map_size - 10);
  Bytes block(stream_map_size + 20);
  ASSERT_EQ(stream_read_block(stream, block.data(), block.size()), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + long(stream_map_size - 10)));
  // At the end and beyond it, a read gives -1 and does not fail.
  stream_seek(stream, bytes.size());
  EXPECT_EQ(stream_read_byte(stream), -1);
  stream_seek(stream, bytes.size() + 100);
  EXPECT_EQ(stream_read_byte(stream), -1);
  stream_close(stream);
}

namespace {

// Each stored piece (strip or tile) compressed as Compression says.
void compress_pieces(TiffSpec& tiff, uint16_t compression) {
  // Tiles are kept in strips too, so this compresses strips and tiles alike.
  for (Bytes& piece : tiff.strips) {
    // Compression 1 matches no branch and leaves the pieces as they are.
    if (compression == 5) piece = lzw_encode(piece).bytes;
    if (compression == 32773) piece = packbits_literals(piece);
    if (compression == 8) piece = zlib_stream(piece, DeflateBlocks::dynamic);
  }
  // Set after encoding, replacing the Compression field the builder wrote or adding one at the
  // front.
  set_field(tiff, short_field(259, {compression}));
}

}  // namespace

TEST(ReadSourceImage, TilesOfEveryDepthLayoutAndCompression) {
  // 37 x 21 in tiles that do not divide it (edge tiles partly padding), a tile larger than the
  // image, and tiles of one row; every depth class, both FillOrders and byte orders, Predictor 2
  // restarting at every tile row, each compression; classic and BigTIFF.
  struct Tiles {
    uint32_t width, length;
  };
  TempDir dir;
  // 4 depths x 2 fill orders x 2 predictors x 4 tilings x 4 compressions gives 256 files.
  for (int32_t bits : {1, 8, 12, 16})
    for (uint16_t fill_order : {uint16_t{1}, uint16_t{2}})
      for (uint16_t predictor : {uint16_t{1}, uint16_t{2}})
        for (Tiles tiles : {Tiles{16, 16}, Tiles{5, 3}, Tiles{64, 48}, Tiles{40, 1}})
          for (uint16_t compression : {uint16_t{1}, uint16_t{5}, uint16_t{32773}, uint16_t{8}}) {
            // Byte order follows the parity of bits + tile width + compression, so both orders
            // spread over the grid. For example 8 + 16 + 5 = 29 is odd, so big-endian. BigTIFF is
            // used for the 5 x 3 tiles only.
            const bool little = (uint32_t(bits) + tiles.width + compression) % 2 == 0, big = tiles.length == 3;
            SCOPED_TRACE(std::to_string(bits) + " bits, fill order " + std::to_string(fill_order) + ", predictor " +
                         std::to_string(predictor) + ", tiles " + std::to_string(tiles.width) + " x " +
                         std::to_string(tiles.length) + ", compression " + std::to_string(compression) +
                         (big ? ", BigTIFF" : ""));
            // 37 x 21 in 16 x 16 tiles gives 3 x 2 tiles, the right column 5 wide and the bottom
            // row 5 tall.
            ImageSpec image = ramp_image(37, 21, bits, 0);
            image.fill_order = fill_order;
            image.predictor = predictor;
            image.little = little;
            // The builder puts the tile tables where the strip tables would be, and the tiles in
            // strips, for the helpers above to reach.
            TiffSpec tiff = tiled_image_tiff(image, tiles.width, tiles.length);
            tiff.big = big;
            compress_pieces(tiff, compression);
            const ReadOutcome outcome = read_samples(dir, build_tiff(tiff));
            ASSERT_EQ(outcome.fault, "");
            // first_difference gives "" when the rows match; otherwise it names where they first
            // differ.
            EXPECT_EQ(first_difference(outcome.rows, image.rows), "");
          }
}

TEST(ReadSourceImage, TileChecksInOrder) {
  // 10 x 7 at 8 bits in 4 x 4 tiles gives 3 across and 2 down, 6 tiles of 16 bytes each.
  const ImageSpec image = ramp_image(10, 7, 8, 0);
  const auto tiled = [&](uint32_t width, uint32_t length) { return tiled_image_tiff(image, width, length); };
  struct Case {
    const char* name;
    std::function<TiffSpec()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"tiles", [&] { return tiled(4, 4); }, ""},
      {"TileWidth 0",
       [&] {
         TiffSpec t = tiled(4, 4);
         // A zero tile width is refused.
         set_field(t, long_field(322, {0}));
         return t;
       },
       "bad tile size."},
      {"TileLength 0 as SHORT",
       [&] {
         TiffSpec t = tiled(4, 4);
         set_field(t, short_field(323, {0}));
         return t;
       },
       "bad tile size."},
      {"TileWidth 2^31",
       [&] {
         TiffSpec t = tiled(4, 4);
         // A tile width of 2^31 is refused like a zero one.
         set_field(t, long_field(322, {2147483648u}));
         return t;
       },
       "bad tile size."},
      {"a size no machine holds comes first",
       [&] {
         TiffSpec t = tiled(4, 4);
         // An image too large to hold is reported over the zero tile width: the image size is
         // checked before the tile size.
         set_field(t, long_field(256, {2147483647u}));
         set_field(t, long_field(257, {2147483647u}));
         set_field(t, long_field(322, {0}));
         return t;
       },
       "cell memory allocation error."},
      {"TileWidth alone: strips",
       [&] {
         TiffSpec t = image_tiff(image);
         // A TileWidth with no TileLength does not make the file tiled; it is read as strips and
         // passes.
         t.fields.push_back(long_field(322, {4}));
         return t;
       },
       ""},
      {"TileLength of two values: strips",
       [&] {
         TiffSpec t = tiled(4, 4);
         // A TileLength of two values counts as absent, so the file is read as strips and its
         // missing strip tables fail.
         set_field(t, long_field(323, {4, 4}));
         return t;
       },
       "strip offset not found."},
      {"no TileOffsets",
       [&] {
         TiffSpec t = tiled(4, 4);
         // With both TileWidth and TileLength present but no tile tables, the message names tiles,
         // not strips.
         t.strip_fields = false;
         return t;
       },
       "tile offset not found."},
      {"TileOffsets as ASCII",
       [&] {
         TiffSpec t = tiled(4, 4);
         t.strip_fields = false;
         t.fields.push_back(ascii_field(324, "abc"));
         return t;
       },
       "tile offset not found."},
      {"9 tile offsets for 3 x 2 tiles",
       [&] {
         TiffSpec t = tiled(4, 4);
         t.strip_fields = false;
         // 9 offsets where 3 x 2 tiles need 6.
         t.fields.push_back(long_field(324, std::vector<uint32_t>(9, 8)));
         return t;
       },
       "bad number of tile offset."},
      {"no TileByteCounts",
       [&] {
         TiffSpec t = tiled(4, 4);
         t.strip_fields = false;
         // Six offsets, the right number, but no TileByteCounts.
         t.fields.push_back(long_field(324, std::vector<uint32_t>(6, 8)));
         return t;
       },
       "tile bytes count not found."},
      {"5 tile byte counts for 6 tiles",
       [&] {
         TiffSpec t = tiled(4, 4);
         t.strip_fields = false;
         t.fields.push_back(long_field(324, std::vector<uint32_t>(6, 8)));
         t.fields.push_back(long_field(325, std::vector<uint32_t>(5, 16)));
         return t;
       },
       "bad number of tile bytes count."},
      {"an edge tile one byte short (no padding spared)",
       [&] {
         TiffSpec t = tiled(4, 4);
         // The last tile is an edge tile, yet it must still hold 16 bytes; unlike a strip, its
         // padding cannot be left out.
         t.strips.back().pop_back();
         return t;
       },
       "too few codes."},
      {"a tile one byte long",
       [&] {
         TiffSpec t = tiled(4, 4);
         // Tile 1 with one byte too many is refused like an over-long strip.
         t.strips[1].push_back(0);
         return t;
       },
       "too many codes."},
      {"an LZW tile with a byte after its end code",
       [&] {
         TiffSpec t = tiled(4, 4);
         compress_pieces(t, 5);
         // In LZW the extra byte after the end code gives the LZW form of the message.
         t.strips[4].push_back(0);
         return t;
       },
       "LZW too many codes."},
      {"a tile beyond the end of the file",
       [&] {
         TiffSpec t = tiled(4, 4);
         t.strip_fields = false;
         // The last tile points 4000000000 bytes in, well past the end of the file.
         t.fields.push_back(long_field(324, {8, 8, 8, 8, 8, 4000000000u}));
         t.fields.push_back(long_field(325, std::vector<uint32_t>(6, 16)));
         return t;
       },
       "unexpected end of file."},
  };
  TempDir dir;
  // Every tile check also runs in BigTIFF, where the tables may be stored with wider entries.
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", BigTIFF" : ""));
      // Each case builds its own file, so editing one never changes another.
      TiffSpec tiff = c.make();
      tiff.big = big;
      EXPECT_EQ(read_fault(dir, build_tiff(tiff)), c.message);
    }
}

TEST(ReadSourceImage, BigTiffFieldsAndEntries) {
  // 9 x 5 at 16 bits is read back and compared whenever no fault is expected.
  const ImageSpec image = ramp_image(9, 5, 16, 0);
  struct Case {
    const char* name;
    std::function<void(TiffSpec&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"strips with LONG8 tables", [](TiffSpec&) {}, ""},
      {"tables as LONG", [](TiffSpec& t) { t.big = true; }, ""},
      {"StripOffsets as IFD8, all 64 bits of them",
       [](TiffSpec& t) {
         t.strip_fields = false;
         Field offsets = long_field(273, {});
         // Type 18 with 8 bytes of 0xFF is an offset of 2^64-1. The read fails at end of file, so
         // the high 32 bits are kept and not dropped.
         offsets.type = 18;
         offsets.count = 1;
         offsets.raw = Bytes(8, 0xFF);
         t.fields.push_back(offsets);
         t.fields.push_back(long_field(279, {90}));
       },
       "unexpected end of file."},
      {"a description of 8 bytes lies in its entry",
       [](TiffSpec& t) { t.fields.push_back(ascii_field(270, std::string("abcdefg\0", 8))); }, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffSpec tiff = image_tiff(image);
    // BigTIFF is set before each edit, so an edit can still override it.
    tiff.big = true;
    c.edit(tiff);
    const ReadOutcome outcome = read_samples(dir, build_tiff(tiff));
    EXPECT_EQ(outcome.fault, c.message);
    // Rows are checked only when the case expects success.
    if (*c.message == '\0') {
      EXPECT_EQ(outcome.rows, image.rows);
    }
  }
  // In a classic file LONG8 does not exist: the table is unfit.
  TiffSpec classic = image_tiff(image);
  classic.strip_fields = false;
  Field offsets = long_field(273, {8});
  // Type 16 in a classic file counts as an unusable offset table, reported as a missing one.
  offsets.type = 16;
  classic.fields.push_back(offsets);
  classic.fields.push_back(long_field(279, {90}));
  EXPECT_EQ(read_samples(dir, build_tiff(classic)).fault, "strip offset not found.");
  // The description inside the entry, eight bytes of it.
  TiffSpec described = image_tiff(image);
  described.big = true;
  // Eight bytes with no NUL fill the entry exactly; the read still returns them terminated.
  described.fields.push_back(ascii_field(270, "12345678"));
  write_file(dir / "d.tif", build_tiff(described));
  EXPECT_STREQ(read_whole_image(dir / "d.tif").description.get(), "12345678");
}

namespace {

// The field of tag rewritten as one LONG8 of the same value.
void as_long8(TiffSpec& tiff, uint16_t tag) {
  // Only the type changes; the values are kept.
  for (Field& f : tiff.fields)
    if (f.tag == tag) f.type = 16;
}

// One LONG8 of 2^32, in the file's byte order.
Field long8_of_four_giga(uint16_t tag, bool little) {
  // Both byte orders store 2^32: the 1 sits in byte 4 (little-endian) or byte 3 (big-endian) of
  // the 8.
  Field field{tag, 16, {}, little ? Bytes{0, 0, 0, 0, 1, 0, 0, 0} : Bytes{0, 0, 0, 1, 0, 0, 0, 0}, 1u, {}};
  return field;
}

}  // namespace

// Bio-Formats writes the sizes of BigTIFF files as LONG8: up to 2^32 - 1 they read as LONG
// does; beyond it, or in a classic file, the field is unfit, with the message an unfit field has
// always had at that place.
TEST(ReadSourceImage, BigTiffSizesAsLong8) {
  const ImageSpec image = ramp_image(9, 5, 16, 0);
  const std::vector<uint16_t> strip_sizes = {256, 257, 278}, tile_sizes = {256, 257, 322, 323};
  struct Case {
    const char* name;
    bool tiled;
    bool big;
    std::function<void(TiffSpec&, bool little)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"width, length and rows per strip", false, true,
       [&](TiffSpec& t, bool) {
         // Every size tag that is present becomes LONG8; values below 2^32 must read as if LONG.
         for (uint16_t tag : strip_sizes) as_long8(t, tag);
       },
       ""},
      {"width, length and the tile sizes", true, true,
       [&](TiffSpec& t, bool) {
         for (uint16_t tag : tile_sizes) as_long8(t, tag);
       },
       ""},
      {"a width of 2^32", false, true, [](TiffSpec& t, bool little) { set_field(t, long8_of_four_giga(256, little)); },
       "primary image attribute not found."},
      {"a length of 2^32", false, true, [](TiffSpec& t, bool little) { set_field(t, long8_of_four_giga(257, little)); },
       "primary image attribute not found."},
      {"rows per strip of 2^32: the whole image one strip", false, true,
       [](TiffSpec& t, bool little) { set_field(t, long8_of_four_giga(278, little)); }, "bad number of strip offset."},
      {"a tile width of 2^32: not tiled", true, true,
       [](TiffSpec& t, bool little) { set_field(t, long8_of_four_giga(322, little)); }, "strip offset not found."},
      {"two LONG8 widths", false, true,
       [](TiffSpec& t, bool) {
         // Two LONG8 values for the width count as an absent width.
         Field width{256, 16, {9, 9}, {}, {}, {}};
         set_field(t, width);
       },
       "primary image attribute not found."},
      {"a LONG8 width in a classic file", false, false, [](TiffSpec& t, bool) { as_long8(t, 256); },
       "primary image attribute not found."},
  };
  TempDir dir;
  for (bool little : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (little ? ", little-endian" : ", big-endian"));
      ImageSpec source = image;
      source.little = little;
      // Two rows per strip, so the strip files have several strips and the 2^32 case can show a
      // count mismatch.
      source.rows_per_strip = 2;
      // 16 x 16 tiles cover the 9 x 5 image in one tile.
      TiffSpec tiff = c.tiled ? tiled_image_tiff(source, 16, 16) : image_tiff(source);
      tiff.big = c.big;
      c.edit(tiff, little);
      const ReadOutcome outcome = read_samples(dir, build_tiff(tiff));
      EXPECT_EQ(outcome.fault, c.message);
      if (*c.message == '\0') {
        // Compared with the unedited image, since byte order changes only how the samples are
        // stored.
        EXPECT_EQ(outcome.rows, image.rows);
      }
    }
}

TEST(ReadSourceImage, BigTiffReachesPastFourGiB) {
  // A sparse file: the directory at its start, the strip 5 GiB in.
  TempDir dir;
  const ImageSpec image = ramp_image(33, 4, 16, 0);
  const Bytes strip = image_strips(image)[0];
  // 5 GiB, past the 4 GiB that a LONG offset can reach.
  const uint64_t far = uint64_t{5} << 30;
  TiffSpec tiff = image_tiff(image);
  tiff.big = true;
  tiff.strips.clear();
  tiff.strip_fields = false;
  // LONG8 offset with its value far beyond 32 bits.
  Field offsets{273, 16, {}, {}, 1u, far};
  offsets.raw = Bytes(8, 0);  // replaced by value_field
  tiff.fields.push_back(offsets);
  Field counts = long_field(279, {uint32_t(strip.size())});
  // The count is also LONG8, as the offset is.
  counts.type = 16;
  tiff.fields.push_back(counts);
  const std::string path = dir / "far.tif";
  write_file(path, build_tiff(tiff));
  {
    // Opened for reading and writing so the directory already written is kept; writing at 5 GiB
    // extends the file without filling the gap.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(far));
    file.write(reinterpret_cast<const char*>(strip.data()), std::streamsize(strip.size()));
  }
  // read_samples_at is used because read_samples would replace this file with new bytes.
  const ReadOutcome outcome = read_samples_at(path);
  EXPECT_EQ(outcome.fault, "");
  EXPECT_EQ(outcome.rows, image.rows);
}

namespace {

// The files whose every cut is replayed: strips and tiles, classic and BigTIFF, both byte
// orders; a description stored beyond its entry, the tables at offsets, 16-bit samples. Each
// also with one field that is refused, so that a cut before its entry and a cut after it give
// different lines.
std::vector<std::pair<std::string, Bytes>> files_to_cut() {
  // 5 x 6 at 16 bits in strips of 4 rows gives two strips, and one tile at 16 x 16.
  ImageSpec image = ramp_image(5, 6, 16, 4);
  image.description = "cut me";
  // The empty name means no refused field. With 2 layouts x 2 formats x 2 byte orders, that makes
  // 40 files.
  const std::vector<std::pair<std::string, Field>> refused = {
      {"", {}},
      {"-photometric", short_field(262, {2})},
      {"-bits", short_field(258, {17})},
      {"-compression", short_field(259, {7})},
      {"-format", short_field(339, {3})},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (bool tiled : {false, true})
    for (bool big : {false, true})
      for (bool little : {true, false})
        for (const auto& [what, field] : refused) {
          // The same image is reused; only its byte order changes, before each build.
          image.little = little;
          TiffSpec tiff = tiled ? tiled_image_tiff(image, 16, 16) : image_tiff(image);
          tiff.big = big;
          if (!what.empty()) set_field(tiff, field);
          // Names look like "tiles-bigtiff-le-bits" and must match the names in the recorded file.
          const std::string name = std::string(tiled ? "tiles" : "strips") + (big ? "-bigtiff" : "-classic") +
                                   (little ? "-le" : "-be") + what;
          files.emplace_back(name, build_tiff(tiff));
        }
  return files;
}

}  // namespace

// Every cut of every byte of these files gives the line it gave before the directory was read
// into a table (tests/data/cut-files.txt, recorded from the program that walked the directory
// afresh for every field), whichever entry, value or strip the cut falls in.
TEST(ReadSourceImage, EveryCutGivesTheLineItAlwaysGave) {
  std::ifstream recorded(std::string(VANDREL_SOURCE_DIR) + "/tests/data/cut-files.txt");
  ASSERT_TRUE(recorded.is_open());
  // Each recorded range expands to one key per length, so every cut has its own expected line.
  std::map<std::string, std::string> expected;  // "file/length": the line
  for (std::string line; std::getline(recorded, line);) {
    // Blank lines and lines starting with '#' are skipped.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, lengths, message;
    // Three tab-separated columns: file name, length range, and the message up to the end of the
    // line.
    std::getline(fields, file, '\t');
    std::getline(fields, lengths, '\t');
    std::getline(fields, message);
    // Ranges run inclusively, so "0-7" gives lengths 0 through 7. With no dash, npos + 1 wraps to
    // 0 and both ends parse the same number, a single length.
    const size_t dash = lengths.find('-');
    for (size_t n = std::stoul(lengths.substr(0, dash)); n <= std::stoul(lengths.substr(dash + 1)); ++n)
      expected[file + "/" + std::to_string(n)] = message;
  }
  TempDir dir;
  // When set, every cut file is also saved there, as name-length.tif.
  const char* record = std::getenv("VANDREL_RECORD_CUTS");  // a folder: write the cut files there
  size_t compared = 0;
  for (const auto& [name, bytes] : files_to_cut())
    for (size_t length = 0; length <= bytes.size(); ++length) {
      const std::string key = name + "/" + std::to_string(length);
      // The first `length` bytes of the file, the file cut at that point.
      const Bytes cut(bytes.begin(), bytes.begin() + long(length));
      if (record) write_file(std::string(record) + "/" + name + "-" + std::to_string(length) + ".tif", cut);
      const std::string fault = read_fault(dir, cut);
      // A read that passes is written "converts" in the recorded file. A key that was never
      // recorded reads as "" and fails here.
      EXPECT_EQ(fault.empty() ? "converts" : fault, expected[key]) << key;
      ++compared;
    }
  // A missing key is added by the lookup and counted on both sides, so a difference can only mean
  // recorded lengths that no cut reached.
  EXPECT_EQ(compared, expected.size());
}
