// Allocation failures the driver must survive, made by a replacement of the nothrow array
// allocation that refuses one chosen size. A test binary of its own, so no other test sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "driver/batch.h"
#include "driver/output_image.h"
#include "tests/support.h"

namespace {
std::size_t refused_size = 0;  // 0: every allocation is served
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (refused_size != 0 && size == refused_size) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// The ordinary array allocation uses the same heap, so every delete[] below pairs with it.
void* operator new[](std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

int run(std::vector<std::string> args) {
  args.insert(args.begin(), "vandrel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return run_vandrel(int(argv.size()), argv.data());
}

}  // namespace

TEST(AllocationFailure, DefaultDescriptionCopyRefused) {
  // The comment line waits, like libtiff's messages, until the source has been read.
  TempDir dir;
  const uint8_t pixels[4] = {1, 2, 3, 4};
  ASSERT_TRUE(prepare_output_writing());
  testing::internal::CaptureStdout();
  bool written = false;
  {
    OutputImage out;
    ASSERT_TRUE(reserve_output_memory(out, 2));
    refused_size = sizeof "convert image";
    begin_output_image(out, (dir / "o.tif").c_str(), 2, 2, nullptr);
    refused_size = 0;
    for (const uint8_t* row : {pixels, pixels + 2}) {
      std::memcpy(output_row_space(out), row, 2);
      write_output_row(out, output_row_space(out));
    }
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    written = finish_output_image(out);
    release_output_messages();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "comment memory allocation error.\n");
  EXPECT_TRUE(written);
  OutputTiff out = read_output(dir / "o.tif");
  EXPECT_FALSE(out.description.has_value());
  EXPECT_EQ(out.artist, "Mavren");
  EXPECT_EQ(out.pixels, Bytes({1, 2, 3, 4}));
}

TEST(AllocationFailure, OutputMemoryRefused) {
  // The output's row (77 bytes) or the write-back buffer cannot be had:
  // the source is still read to its end, so a faulty one reports its own fault; a sound one
  // ends the run with the output memory line, leaving no file.
  TempDir dir;
  write_file(dir / "a.tif", build_tiff(image_tiff(uniform_image(77, 11, 5))));
  TiffSpec short_strip = image_tiff(uniform_image(77, 11, 5));
  short_strip.strips.back().pop_back();
  write_file(dir / "bad.tif", build_tiff(short_strip));
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  struct Case {
    std::size_t refused;
    const char* list;
    const char* err;
  };
  for (const Case& c : {Case{77, "a.tif a.tif", "a.tif : output memory allocation error.\n"},
                        Case{1 << 20, "a.tif", "a.tif : output memory allocation error.\n"},
                        Case{77, "bad.tif", "bad.tif : too few codes.\n"}}) {
    SCOPED_TRACE(std::to_string(c.refused) + " " + c.list);
    write_file("list.txt", Bytes(c.list, c.list + std::strlen(c.list)));
    refused_size = c.refused;
    testing::internal::CaptureStderr();
    const int status = run({"list.txt", "0", "255"});
    refused_size = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(file_exists("o-a.tif"));
    EXPECT_TRUE(temporary_outputs(".").empty());
  }
  std::filesystem::current_path(here);
}
