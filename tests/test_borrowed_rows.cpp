// Uncompressed 16-bit strips in the machine's byte order, stored one after the other, are mapped
// from the file as the rows. Whatever the layout, the outcome (samples or fault) is the one that
// copying the strips through row assembly gives; only the fitting layouts are mapped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "reader/source_image.h"
#include "tests/read_knobs.h"
#include "tests/support.h"

namespace {

struct Outcome {
  std::vector<uint16_t> samples;
  std::string fault;
  bool mapped = false;
  bool operator==(const Outcome&) const = default;
};

// Sets the shared borrow_rows_from knob for one read and restores it afterwards. The tests pass 0
// where mapping may be tried and UINT64_MAX where the rows must be copied. A fault leaves samples
// empty and sets fault to its message. Otherwise samples holds every row, concatenated, so two
// reads compare in one EXPECT_EQ.
Outcome read_with_borrowing_from(const std::string& path, uint64_t threshold) {
  const uint64_t saved = borrow_rows_from;
  borrow_rows_from = threshold;
  Outcome outcome;
  try {
    SourceImage image = read_source_image(path.c_str());
    for (int32_t r = 0; r < image.height; ++r)
      outcome.samples.insert(outcome.samples.end(), image.rows.row(r), image.rows.row(r) + image.width);
    // The deleter of the sample storage records whether the rows are a mapping of the file, so the
    // outcome can tell the two ways apart even when their samples agree.
    outcome.mapped = image.rows.samples.get_deleter().file_mapped;
  } catch (const SourceFault& fault) {
    outcome.fault = fault.message;
  }
  // Restored on the fault path too, so the next case, or the next test in this binary, reads with
  // the knob as it was.
  borrow_rows_from = saved;
  return outcome;
}

// Row after row, the same order read_with_borrowing_from builds, so the two vectors compare
// directly.
std::vector<uint16_t> all_samples(const ImageSpec& image) {
  std::vector<uint16_t> samples;
  for (const auto& row : image.rows) samples.insert(samples.end(), row.begin(), row.end());
  return samples;
}

// Width 5 (10 bytes a row), height 7, three rows per strip: strips of 30, 30 and 10 bytes.
ImageSpec sixteen_bit_image() {
  ImageSpec image;
  image.width = 5;
  image.height = 7;
  image.bits = 16;
  image.rows_per_strip = 3;
  for (int32_t r = 0; r < image.height; ++r) {
    std::vector<uint16_t> row;
    // Row 0 gives 0x0101 at column 0 and 0x9101 at column 1. The high and low bytes differ, so
    // swapped bytes or a shifted row changes the samples. Odd columns set the top bit, so values
    // above 32767 are read too.
    for (int32_t c = 0; c < image.width; ++c) row.push_back(uint16_t(0x0101 * (r + 1) + 0x1000 * c + 0x8000 * (c & 1)));
    image.rows.push_back(row);
  }
  return image;
}

// The strips stored at places of the case's choosing: the blob holds them, stored at offset 8,
// and the two tables are written as given.
struct Placement {
  Bytes blob;
  std::vector<uint32_t> offsets, counts;
};

// lead filler bytes (0xEE) go before the first strip. Each offset is 8 plus the strip's place in
// the blob, because the blob is stored right after the 8-byte header. With lead 0 and strips of
// 30, 30 and 10 bytes, the offsets are 8, 38 and 68.
Placement contiguous(const std::vector<Bytes>& strips, uint32_t lead) {
  Placement p;
  p.blob.assign(lead, 0xEE);
  for (const Bytes& strip : strips) {
    p.offsets.push_back(uint32_t(8 + p.blob.size()));
    p.counts.push_back(uint32_t(strip.size()));
    p.blob.insert(p.blob.end(), strip.begin(), strip.end());
  }
  return p;
}

// The whole blob is handed to the builder as a single strip, and strip_fields is false so the
// builder adds no tables of its own. The case's offsets and counts then become StripOffsets (273)
// and StripByteCounts (279).
Bytes placed_tiff(const ImageSpec& image, const Placement& p) {
  TiffSpec tiff = image_tiff(image);
  tiff.strips = {p.blob};
  tiff.strip_fields = false;
  tiff.fields.push_back(long_field(273, p.offsets));
  tiff.fields.push_back(long_field(279, p.counts));
  return build_tiff(tiff);
}

}  // namespace

TEST(BorrowedRows, MappedOnlyWhereTheStripsAreTheRowsAndAlwaysAsCopied) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(ImageSpec&)> image_edit;
    std::function<void(Placement&)> placement_edit;
    bool mapped;
    const char* fault;    // empty when the image reads
    bool as_made = true;  // the samples read are the image's own
  };
  const auto same = [](ImageSpec&) {};
  const auto as_stored = [](Placement&) {};
  const std::vector<Case> cases = {
      {"strips one after the other", same, as_stored, true, ""},
      {"one strip", [](ImageSpec& i) { i.rows_per_strip = 0; }, as_stored, true, ""},
      {"one row per strip", [](ImageSpec& i) { i.rows_per_strip = 1; }, as_stored, true, ""},
      {"odd first offset", same,
       [](Placement& p) {
         // One extra byte in front moves every strip by one (offsets 9, 39, 69). The strips still
         // follow one another, but now at odd offsets, and this case expects them to be copied.
         p.blob.insert(p.blob.begin(), 0xEE);
         for (uint32_t& o : p.offsets) ++o;
       },
       false, ""},
      {"a gap after the first strip", same,
       [](Placement& p) {
         // Two filler bytes between the first and second strips move the later offsets from 38 and
         // 68 to 40 and 70. The tables still find every row, but the strips are no longer
         // adjacent.
         p.blob.insert(p.blob.begin() + 30, {0xEE, 0xEE});
         p.offsets[1] += 2;
         p.offsets[2] += 2;
       },
       false, ""},
      {"second and third strips exchanged", same,
       [](Placement& p) {
         // The blob becomes strip 1, strip 3 (10 bytes), strip 2 (30 bytes). The new offsets are
         // 38 for the third strip and 48 for the second, so the rows read correctly although the
         // file order differs from row order.
         Bytes second(p.blob.begin() + 30, p.blob.begin() + 60), third(p.blob.begin() + 60, p.blob.end());
         p.blob.resize(30);
         p.blob.insert(p.blob.end(), third.begin(), third.end());
         p.blob.insert(p.blob.end(), second.begin(), second.end());
         p.offsets[2] = p.offsets[1];
         p.offsets[1] = p.offsets[2] + 10;
       },
       false, ""},
      {"strips overlapping", same, [](Placement& p) { p.offsets[2] = p.offsets[1]; }, false, "", false},
      {"last strip one byte longer", same, [](Placement& p) { ++p.counts[2]; }, false, "too many codes."},
      {"first strip one byte shorter", same, [](Placement& p) { --p.counts[0]; }, false, "too few codes."},
      {"big-endian", [](ImageSpec& i) { i.little = false; }, as_stored, false, ""},
      {"FillOrder 2", [](ImageSpec& i) { i.fill_order = 2; }, as_stored, false, ""},
      {"Predictor 2", [](ImageSpec& i) { i.predictor = 2; }, as_stored, false, ""},
      {"12 bits",
       [](ImageSpec& i) {
         i.bits = 12;
         // Masked to 12 bits so every sample fits the depth. A row then packs to 8 bytes instead
         // of 10, so the strips are no longer the 16-bit rows.
         for (auto& row : i.rows)
           for (uint16_t& s : row) s &= 0xFFF;
       },
       as_stored, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageSpec image = sixteen_bit_image();
    c.image_edit(image);
    Placement placement = contiguous(image_strips(image), 0);
    c.placement_edit(placement);
    const std::string path = dir / "s.tif";
    write_file(path, placed_tiff(image, placement));
    // The same file is read both ways: mapping allowed, then forced copying. Any layout must give
    // the same samples and the same fault either way.
    const Outcome mapped_way = read_with_borrowing_from(path, 0);
    const Outcome copied_way = read_with_borrowing_from(path, UINT64_MAX);
    EXPECT_EQ(mapped_way.mapped, c.mapped);
    EXPECT_FALSE(copied_way.mapped);
    EXPECT_EQ(mapped_way.fault, c.fault);
    EXPECT_EQ(mapped_way.samples, copied_way.samples);
    EXPECT_EQ(mapped_way.fault, copied_way.fault);
    // The image's own samples are checked only when the file reads and the placement keeps each
    // strip's data. In the overlap case the third strip reads row 3's bytes.
    if (*c.fault == '\0' && c.as_made) {
      EXPECT_EQ(mapped_way.samples, all_samples(image));
    }
  }
}

TEST(BorrowedRows, StripsAfterTheDirectoryUpToTheEndOfTheFile) {
  // The builder puts the directory after the strips; here the strips go after the directory,
  // so the file can end inside them.
  TempDir dir;
  const ImageSpec image = sixteen_bit_image();
  const Placement stored = contiguous(image_strips(image), 0);
  Placement empty = stored;
  empty.blob.clear();
  // With an empty blob the offset and count tables keep their size, so this file ends exactly
  // where the directory ends, which is where the strips will start.
  const uint32_t end_of_directory = uint32_t(placed_tiff(image, empty).size());
  for (const uint32_t cut : {0u, 1u, 2u}) {
    SCOPED_TRACE("bytes cut: " + std::to_string(cut));
    Placement after = stored;
    after.blob.clear();
    // Offsets move from 8-based to directory-end-based: 8 becomes end_of_directory, and 38 becomes
    // end_of_directory + 30.
    for (size_t s = 0; s < after.offsets.size(); ++s) after.offsets[s] = stored.offsets[s] - 8 + end_of_directory;
    Bytes file = placed_tiff(image, after);
    ASSERT_EQ(file.size(), end_of_directory);
    // Dropping the last 0 to 2 bytes makes the file end inside the final strip. Only the complete
    // file may be mapped, and a cut one must report the end of the file rather than too few codes.
    file.insert(file.end(), stored.blob.begin(), stored.blob.end() - cut);
    const std::string path = dir / "s.tif";
    write_file(path, file);
    const Outcome outcome = read_with_borrowing_from(path, 0);
    EXPECT_EQ(outcome.mapped, cut == 0);
    EXPECT_EQ(outcome.fault, cut == 0 ? "" : "unexpected end of file.");
    if (cut == 0) {
      EXPECT_EQ(outcome.samples, all_samples(image));
    }
  }
}

TEST(BorrowedRows, ASourceShrinkingUnderMappedRowsIsTheEndOfTheFile) {
  TempDir dir;
  // 2048 16-bit samples by 8 rows make one strip of 32768 bytes, large enough for the file to be
  // truncated under rows that are already mapped.
  ImageSpec image = uniform_image(2048, 8, 0);
  image.bits = 16;
  const std::string path = dir / "s.tif";
  write_file(path, build_tiff(image_tiff(image)));
  const uint64_t saved = borrow_rows_from;
  borrow_rows_from = 0;
  // The child's exit codes separate setup failures (3: not mapped, 4: truncate failed) from the
  // read succeeding (5). The expected outcome is status 1 with the end-of-file line. The volatile
  // load forces the touch of the last sample after the truncation.
  EXPECT_EXIT(
      {
        SourceImage read = read_source_image(path.c_str());
        if (!read.rows.samples.get_deleter().file_mapped) std::_Exit(3);
        if (truncate(path.c_str(), 0) != 0) std::_Exit(4);
        volatile uint16_t sample = read.rows.row(7)[2047];
        (void)sample;
        std::_Exit(5);
      },
      testing::ExitedWithCode(1), "s.tif : unexpected end of file.");
  borrow_rows_from = saved;
}
