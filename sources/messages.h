#pragma once

// Every message of vandrel, defined once. The faults of the reader and the strip sources are
// shown as "<file name> : <message>" on standard error; the driver's own lines follow at the end.
namespace msg {

inline constexpr char file_not_found[] = "file not found.";
inline constexpr char bad_magic_number[] = "bad magic number.";
inline constexpr char unexpected_end_of_file[] = "unexpected end of file.";
inline constexpr char primary_attribute_not_found[] = "primary image attribute not found.";
inline constexpr char too_large_image_size[] = "too large image size.";
inline constexpr char bad_photometric[] = "bad photometric interpretation.";
inline constexpr char too_many_samples_per_pixel[] = "too many samples per pixel.";
inline constexpr char too_many_bits_per_sample[] = "too many bits per sample.";
inline constexpr char bad_sample_format[] = "bad sample format.";
inline constexpr char bad_planar_configuration[] = "bad planar configuration.";
inline constexpr char bad_fill_order[] = "bad fill order.";
inline constexpr char unknown_compression[] = "unknown image compression method.";
inline constexpr char unknown_predictor[] = "unknown differencing predictor.";
inline constexpr char description_memory[] = "image description memory allocation error.";
inline constexpr char cell_memory[] = "cell memory allocation error.";
inline constexpr char strip_offset_memory[] = "strip offset memory allocation error.";
inline constexpr char strip_offset_not_found[] = "strip offset not found.";
inline constexpr char bad_strip_offset_count[] = "bad number of strip offset.";
inline constexpr char strip_bytes_memory[] = "strip bytes count memory allocation error.";
inline constexpr char strip_bytes_not_found[] = "strip bytes count not found.";
inline constexpr char bad_strip_bytes_count[] = "bad number of strip bytes count.";
inline constexpr char bad_tile_size[] = "bad tile size.";
inline constexpr char tile_offset_memory[] = "tile offset memory allocation error.";
inline constexpr char tile_offset_not_found[] = "tile offset not found.";
inline constexpr char bad_tile_offset_count[] = "bad number of tile offset.";
inline constexpr char tile_bytes_memory[] = "tile bytes count memory allocation error.";
inline constexpr char tile_bytes_not_found[] = "tile bytes count not found.";
inline constexpr char bad_tile_bytes_count[] = "bad number of tile bytes count.";

inline constexpr char raw_too_few_codes[] = "too few codes.";
inline constexpr char raw_too_many_codes[] = "too many codes.";

inline constexpr char lzw_too_few_codes[] = "LZW too few codes.";
inline constexpr char lzw_too_many_codes[] = "LZW too many codes.";
inline constexpr char lzw_missing_first_clear[] = "LZW missing first clear code.";
inline constexpr char lzw_unexpected_end[] = "LZW unexpected end of code.";
inline constexpr char lzw_unknown_after_clear[] = "LZW unknown code after clear code.";
inline constexpr char lzw_too_large_code[] = "LZW too large code.";
inline constexpr char lzw_too_long_string[] = "LZW too long string.";
inline constexpr char lzw_table_overflow[] = "LZW code table overflow.";
inline constexpr char lzw_missing_end[] = "LZW missing end of codes.";

inline constexpr char mpb_too_few_codes[] = "MPB too few codes.";
inline constexpr char mpb_too_many_codes[] = "MPB too many codes.";

inline constexpr char zip_too_few_codes[] = "ZIP too few codes.";
inline constexpr char zip_too_many_codes[] = "ZIP too many codes.";
inline constexpr char zip_data_error[] = "ZIP data error.";

// The driver's lines. The fault line format above also serves "output memory allocation error.".
inline constexpr char fault_line_format[] = "%s : %s\n";
inline constexpr char usage[] = "usage : vandrel inputfile low high (1 for invert)\n";
inline constexpr char cannot_open_format[] = "cannot open %s \n";  // standard output
inline constexpr char bad_threads[] = "VANDREL_THREADS must be a whole number from 1 to 64.\n";
inline constexpr char progress_format[] = "%s -> %s \n";                        // standard output
inline constexpr char comment_memory[] = "comment memory allocation error.\n";  // standard output
inline constexpr char output_memory[] = "output memory allocation error.";
// A failed output: libtiff's module ("TIFFOpen", "TIFFClose") or the output name as the module,
// then "<output name>: <cause>" or the cause alone, through libtiff's error handler.
inline constexpr char output_failure_format[] = "%s: %s";

}  // namespace msg
