/*
 * Holds the sort tables of three language drivers and the code that orders texts by them. A lookup
 * by sort order name and code page gives one shared, constant object that points into these
 * tables. From there a caller can compare two texts directly or turn a text into bytes for memcmp;
 * both routes get a byte's weights by the same rules, so a change to one must be made in the other
 * or keys and comparisons disagree. The capitals take no part in ordering, since the weights
 * already put small and capital letters together.
 */
#include "pdx/index/driver_collation.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace pdx {
namespace {

// Capitals, primary and secondary weights of the published driver tables, one entry per byte
// of the driver's code page. Primary weights are ranks from 1; 0 marks a letter sorted as two
// (its expansion below), whose first half takes the letter's own secondary weight and whose
// second half is the second letter's. Secondary weights are the tables' own (0: none).
// Generated from the driver tables named in FORMAT.md.
// clang-format off
// ANSIINTL (code page 1252)
constexpr std::array<std::uint8_t, 256> kAnsiIntlUpper = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  // 0x00
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,  // 0x10
    32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,  // 0x20
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,  // 0x30
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x40
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,  // 0x50
    96, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x60
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 123, 124, 125, 126, 127,  // 0x70
    128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143,  // 0x80
    144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,  // 0x90
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,  // 0xA0
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191,  // 0xB0
    192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207,  // 0xC0
    208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223,  // 0xD0
    65, 65, 65, 195, 196, 197, 198, 199, 69, 69, 69, 69, 73, 73, 73, 73,  // 0xE0
    208, 209, 79, 79, 79, 213, 214, 247, 216, 85, 85, 85, 220, 89, 222, 89,  // 0xF0
};
// Bytes with the same rank are one letter on the first level: 0x41 (A), 0x61 (a) and 0xE1 (á) all
// hold 66. 0xE5 and 0xC5 have ranks of their own, 92 and 93, just after Z at 91, so here å sorts
// behind z and differs from its capital already on the first level.
constexpr std::array<std::uint8_t, 256> kAnsiIntlWeight = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // 0x00
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  // 0x10
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,  // 0x20
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,  // 0x30
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x40
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 94, 95, 96, 97, 98,  // 0x50
    99, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x60
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 100, 101, 102, 103, 104,  // 0x70
    107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,  // 0x80
    123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138,  // 0x90
    139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154,  // 0xA0
    155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170,  // 0xB0
    66, 66, 66, 66, 0, 93, 106, 68, 70, 70, 70, 70, 74, 74, 74, 74,  // 0xC0
    69, 79, 80, 80, 80, 80, 0, 171, 80, 86, 86, 86, 0, 90, 0, 0,  // 0xD0
    66, 66, 66, 66, 0, 92, 105, 68, 70, 70, 70, 70, 74, 74, 74, 74,  // 0xE0
    69, 79, 80, 80, 80, 80, 0, 172, 80, 86, 86, 86, 0, 90, 0, 90,  // 0xF0
};
// These values mean something only between bytes of equal primary weight. For the letter C they
// run c 2, ç 3, C 4, Ç 5, so a small letter with an accent still comes before the plain capital. A
// 0 stands at bytes whose primary weight no other byte shares, where there is nothing left to
// decide.
constexpr std::array<std::uint8_t, 256> kAnsiIntlSecondary = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 7, 3, 4, 4, 7, 3, 3, 3, 7, 3, 3, 3, 3, 4, 8,  // 0x40
    3, 3, 3, 3, 3, 6, 3, 3, 3, 5, 3, 0, 0, 0, 0, 0,  // 0x50
    0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x60
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    9, 8, 10, 11, 12, 0, 0, 5, 10, 9, 11, 8, 10, 9, 11, 8,  // 0xC0
    5, 5, 10, 9, 11, 12, 14, 0, 13, 8, 7, 9, 10, 6, 4, 4,  // 0xD0
    4, 3, 5, 6, 12, 0, 0, 3, 5, 4, 6, 3, 5, 4, 6, 3,  // 0xE0
    3, 3, 4, 3, 5, 6, 14, 0, 7, 4, 3, 5, 10, 4, 4, 3,  // 0xF0
};

// Each entry is the byte, then the two letters it sorts as: 196 (Ä) gives 65 and 69, A and E. The
// bytes listed must be exactly those whose weight above is 0, because Weights looks here only for
// these. Small letters expand to small ones (228 to 97 and 101), which is what separates ä from Ä:
// both have the secondary weight 12, but the second halves e and E have 2 and 7.
constexpr DriverCollation::Expansion kAnsiIntlExpansions[] = {{196, 65, 69}, {214, 79, 69}, {220, 85, 69}, {222, 84, 72}, {223, 115, 115}, {228, 97, 101}, {246, 111, 101}, {252, 117, 101}, {254, 116, 104}};

// ANSII850 (code page 1252)
constexpr std::array<std::uint8_t, 256> kAnsiIntl850Upper = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  // 0x00
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,  // 0x10
    32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,  // 0x20
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,  // 0x30
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x40
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,  // 0x50
    96, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x60
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 123, 124, 125, 126, 127,  // 0x70
    128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143,  // 0x80
    144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,  // 0x90
    160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,  // 0xA0
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191,  // 0xB0
    192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207,  // 0xC0
    208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223,  // 0xD0
    192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207,  // 0xE0
    208, 209, 210, 211, 212, 213, 214, 247, 216, 217, 218, 219, 220, 221, 222, 89,  // 0xF0
};
// Unlike in ANSIINTL, 0xC5, 0xE5, 0xC6 and 0xE6 rank with A at 66, 0xAA does too, and 0xBA ranks
// with O at 80. With these six among the letters the later ranks close up, so the last one is 166
// and not 172, and ranks of the two tables can't be mixed.
constexpr std::array<std::uint8_t, 256> kAnsiIntl850Weight = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // 0x00
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  // 0x10
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,  // 0x20
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,  // 0x30
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x40
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96,  // 0x50
    97, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x60
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 98, 99, 100, 101, 102,  // 0x70
    103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118,  // 0x80
    119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134,  // 0x90
    135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 66, 145, 146, 147, 148, 149,  // 0xA0
    150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 80, 160, 161, 162, 163, 164,  // 0xB0
    66, 66, 66, 66, 0, 66, 66, 68, 70, 70, 70, 70, 74, 74, 74, 74,  // 0xC0
    69, 79, 80, 80, 80, 80, 0, 165, 80, 86, 86, 86, 0, 90, 0, 0,  // 0xD0
    66, 66, 66, 66, 0, 66, 66, 68, 70, 70, 70, 70, 74, 74, 74, 74,  // 0xE0
    69, 79, 80, 80, 80, 80, 0, 166, 80, 86, 86, 86, 0, 90, 0, 90,  // 0xF0
};
// More bytes share the rank of A here, so its scale is longer than in ANSIINTL: a is 2, 0xAA is 3,
// 0xE6 is 4, and the capital A comes only at 10.
constexpr std::array<std::uint8_t, 256> kAnsiIntl850Secondary = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 10, 3, 4, 4, 7, 3, 3, 3, 7, 3, 3, 3, 3, 4, 9,  // 0x40
    3, 3, 3, 3, 3, 6, 3, 3, 3, 5, 3, 0, 0, 0, 0, 0,  // 0x50
    0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x60
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0,  // 0xB0
    13, 12, 14, 16, 17, 15, 11, 5, 10, 9, 11, 8, 10, 9, 11, 8,  // 0xC0
    5, 5, 11, 10, 12, 13, 15, 0, 14, 8, 7, 9, 10, 6, 4, 4,  // 0xD0
    6, 5, 7, 9, 17, 8, 4, 3, 5, 4, 6, 3, 5, 4, 6, 3,  // 0xE0
    3, 3, 5, 4, 6, 7, 15, 0, 8, 4, 3, 5, 10, 4, 4, 3,  // 0xF0
};

// The same triples as for ANSIINTL, but the letters are looked up in this driver's own weights,
// and the first half keeps this table's secondary weight: 196 carries 17 here, 12 there.
constexpr DriverCollation::Expansion kAnsiIntl850Expansions[] = {{196, 65, 69}, {214, 79, 69}, {220, 85, 69}, {222, 84, 72}, {223, 115, 115}, {228, 97, 101}, {246, 111, 101}, {252, 117, 101}, {254, 116, 104}};

// intl (code page 437)
constexpr std::array<std::uint8_t, 256> kIntlUpper = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  // 0x00
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,  // 0x10
    32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,  // 0x20
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,  // 0x30
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x40
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,  // 0x50
    96, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,  // 0x60
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 123, 124, 125, 126, 127,  // 0x70
    128, 154, 69, 65, 142, 65, 143, 128, 69, 69, 69, 73, 73, 73, 142, 143,  // 0x80
    144, 146, 146, 79, 153, 79, 85, 85, 89, 153, 154, 155, 156, 157, 158, 159,  // 0x90
    65, 73, 79, 85, 165, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,  // 0xA0
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191,  // 0xB0
    192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207,  // 0xC0
    208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223,  // 0xD0
    224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 232, 238, 239,  // 0xE0
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255,  // 0xF0
};
// The letters keep the ranks 66 to 91, but accented ones stand at the byte positions of code page
// 437: é is 0x82 and has 70, the rank of e. The highest rank is 200, which leaves 0xFF free for
// the fallback in Weights.
constexpr std::array<std::uint8_t, 256> kIntlWeight = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // 0x00
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,  // 0x10
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,  // 0x20
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,  // 0x30
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x40
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 94, 95, 96, 97, 98,  // 0x50
    99, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,  // 0x60
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 100, 101, 102, 103, 104,  // 0x70
    68, 0, 70, 66, 0, 66, 92, 68, 70, 70, 70, 74, 74, 74, 0, 93,  // 0x80
    70, 105, 106, 80, 0, 80, 86, 86, 90, 0, 0, 107, 108, 109, 110, 111,  // 0x90
    66, 74, 80, 86, 79, 79, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121,  // 0xA0
    122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137,  // 0xB0
    138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153,  // 0xC0
    154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169,  // 0xD0
    170, 0, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184,  // 0xE0
    185, 186, 187, 188, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200,  // 0xF0
};
// Indexed by bytes of code page 437 as well: for the letter E, e has 2, 0x82 (é) has 4, E has 7
// and 0x90 (É) has 8.
constexpr std::array<std::uint8_t, 256> kIntlSecondary = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 6, 3, 4, 3, 7, 3, 3, 3, 7, 3, 3, 3, 3, 4, 6,  // 0x40
    3, 3, 3, 3, 3, 6, 3, 3, 3, 4, 3, 0, 0, 0, 0, 0,  // 0x50
    0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // 0x60
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,  // 0x70
    5, 7, 4, 5, 7, 4, 0, 3, 6, 3, 5, 3, 6, 5, 7, 0,  // 0x80
    8, 0, 0, 5, 7, 4, 5, 4, 3, 7, 7, 0, 0, 0, 0, 0,  // 0x90
    3, 4, 3, 3, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

// The keys are bytes of code page 437, so ß is 225 here and 223 in the tables for 1252. The seven
// entries match the seven zeros in kIntlWeight.
constexpr DriverCollation::Expansion kIntlExpansions[] = {{129, 117, 101}, {132, 97, 101}, {142, 65, 69}, {148, 111, 101}, {153, 79, 69}, {154, 85, 69}, {225, 115, 115}};
// clang-format on

}  // namespace

// Keeps references to the arrays, a pointer to the expansions and a view of the name, and copies
// none of them. They must outlive the object, as the file's constants and the string literals in
// Find do; a temporary array would leave the members dangling.
DriverCollation::DriverCollation(std::string_view name, int code_page,
                                 const std::array<std::uint8_t, 256>& upper,
                                 const std::array<std::uint8_t, 256>& weight,
                                 const std::array<std::uint8_t, 256>& secondary,
                                 const Expansion* expansions, int expansion_count)
    : name_(name),
      code_page_(code_page),
      upper_(upper),
      weight_(weight),
      secondary_(secondary),
      expansions_(expansions),
      expansion_count_(expansion_count) {}

// Hands out pointers to function-local statics, which are built once, on the first call, and live
// until the program ends. Callers share them and must not delete them. The name has to match
// exactly, letter case included.
const DriverCollation* DriverCollation::Find(std::string_view sort_order_name, int code_page) {
  // Takes the count from the array itself, so an expansion added to a list is searched without a
  // number to adjust elsewhere.
  auto count = [](const auto& list) { return static_cast<int>(std::size(list)); };
  static const DriverCollation kAnsiIntl("ANSIINTL", 1252, kAnsiIntlUpper, kAnsiIntlWeight,
                                         kAnsiIntlSecondary, kAnsiIntlExpansions,
                                         count(kAnsiIntlExpansions));
  static const DriverCollation kAnsiIntl850("ANSII850", 1252, kAnsiIntl850Upper, kAnsiIntl850Weight,
                                            kAnsiIntl850Secondary, kAnsiIntl850Expansions,
                                            count(kAnsiIntl850Expansions));
  static const DriverCollation kIntl("intl", 437, kIntlUpper, kIntlWeight, kIntlSecondary,
                                     kIntlExpansions, count(kIntlExpansions));
  // Levels without a code page in the header are read as 437.
  const int page = code_page == 0 ? 437 : code_page;
  for (const DriverCollation* c : {&kAnsiIntl, &kAnsiIntl850, &kIntl}) {
    // The page is tested along with the name because the tables are indexed by raw bytes. With a
    // page of 0, "intl" is found, as 0 became 437, while "ANSIINTL" is not, as its table is for
    // 1252.
    if (c->name() == sort_order_name && c->code_page_ == page) return c;
  }
  return nullptr;
}

// Returns how many entries of `out` were filled, 1 or 2 but not 0, which lets CompareLevels use 0
// for the end of a text. `out` needs room for two. In ANSIINTL, ß (223) gives {84, 4} and {84, 2},
// while "ss" gives {84, 2} twice: the same letters, with ß behind on the secondary level.
int DriverCollation::Weights(std::uint8_t byte, Weight out[2]) const {
  out[0] = {weight_[byte], secondary_[byte]};
  if (out[0].primary != 0) return 1;
  for (int i = 0; i < expansion_count_; ++i) {
    if (expansions_[i].byte == byte) {
      const std::uint8_t second = expansions_[i].second;
      // Only the primary weight is replaced. The secondary one set at the top stays that of the
      // byte itself, without which Ä would tie with a plain "AE".
      out[0].primary = weight_[expansions_[i].first];
      out[1] = {weight_[second], secondary_[second]};
      return 2;
    }
  }
  // A nonzero value matters here, since a 0 in a sort key would read as the end of the text.
  out[0].primary = 0xFF;  // not reached: every marked letter has its expansion
  return 1;
}

// Walks both texts weight by weight, not byte by byte, as one byte of one text may face two of the
// other: ä against "ae" compares 66 with 66, then 70 with 70. Both texts are bounded by the same
// `size`, and no byte is read at or past it.
int DriverCollation::CompareLevels(const std::uint8_t* a, const std::uint8_t* b, int size,
                                   bool secondary) const {
  Weight wa[2], wb[2];
  int na = 0, nb = 0, ia = 0, ib = 0;  // weights pending, and where in them
  int pa = 0, pb = 0;                  // next byte
  int first_secondary = 0;
  for (;;) {
    // Takes the next byte only when the weights of the last one are used up. Both counters start
    // at 0, so the first round loads a byte from each side; a count still 0 after this means the
    // text has ended.
    if (ia == na) {
      ia = 0;
      na = (pa < size && a[pa] != 0) ? Weights(a[pa++], wa) : 0;
    }
    if (ib == nb) {
      ib = 0;
      nb = (pb < size && b[pb] != 0) ? Weights(b[pb++], wb) : 0;
    }
    // A text that ends first sorts first, whatever the secondary weights said so far.
    if (na == 0 || nb == 0) return na == nb ? first_secondary : (na == 0 ? -1 : 1);
    const Weight x = wa[ia++];
    const Weight y = wb[ib++];
    if (x.primary != y.primary) return x.primary < y.primary ? -1 : 1;
    // The first secondary difference is kept, not returned, because a later primary one overrules
    // it: for "Aa" and "ab" the A says 1, but a before b makes the result -1. Later secondary
    // differences are ignored, so in "deJesus" and "Dejesus" the d decides and the J does not.
    if (secondary && first_secondary == 0 && x.secondary != y.secondary) {
      first_secondary = x.secondary < y.secondary ? -1 : 1;
    }
  }
}

// Must give the same order as CompareLevels. In ANSIINTL, "Ab" becomes 66 67 0 7 2 with
// `secondary`, and 66 67 0 without. Keys with equal primary parts have equally many secondary
// weights, so these need no end mark, and whatever is appended next starts at the same offset in
// both. An empty text gives a single 0.
void DriverCollation::AppendSortKey(const std::uint8_t* text, int size, bool secondary,
                                    std::vector<std::uint8_t>& out) const {
  // Room for two weights a byte on each level, made aside and appended at once: the secondary
  // ones go behind the primary ones and their 0 once these are counted. Text fields are short,
  // so the room is on the stack for them.
  constexpr int kOnStack = 255;
  // For n bytes of text, 2n primary weights, their 0 and 2n secondary weights: 4n + 1 bytes, at
  // most 1021 on the stack.
  std::uint8_t stack[4 * kOnStack + 1];
  std::vector<std::uint8_t> heap;
  std::uint8_t* primary = stack;
  if (size > kOnStack) {
    heap.resize(4 * static_cast<std::size_t>(size) + 1);
    primary = heap.data();
  }
  // The secondary part starts behind the largest possible primary part and its 0. A negative size
  // counts as 0 here; it also skips the loop, so only the 0 is appended.
  std::uint8_t* second = primary + 2 * static_cast<std::size_t>(std::max(size, 0)) + 1;
  std::size_t n = 0;
  for (int i = 0; i < size && text[i] != 0; ++i) {
    const std::uint8_t b = text[i];
    // A shortcut for bytes with one weight, giving what Weights would; only bytes marked 0 go on
    // to the search of the expansions.
    if (weight_[b] != 0) {
      primary[n] = weight_[b];
      second[n++] = secondary_[b];
      continue;
    }
    Weight w[2];
    const int count = Weights(b, w);
    for (int k = 0; k < count; ++k, ++n) {
      primary[n] = w[k].primary;
      second[n] = w[k].secondary;
    }
  }
  primary[n] = 0;
  if (secondary) {
    // Closes the gap left when fewer than 2 * size weights were made. The ranges can overlap,
    // hence memmove: with size 2 and three weights, bytes 5 to 7 move to 4 to 6.
    std::memmove(primary + n + 1, second, n);
    out.insert(out.end(), primary, primary + 2 * n + 1);
  } else {
    out.insert(out.end(), primary, primary + n + 1);
  }
}

// Returns 0 for texts that differ only in case or accent where the table gives them one rank, such
// as "a" and "A", so 0 does not mean equal bytes.
int DriverCollation::ComparePrimary(const std::uint8_t* a, const std::uint8_t* b, int size) const {
  return CompareLevels(a, b, size, false);
}

int DriverCollation::Compare(const std::uint8_t* a, const std::uint8_t* b, int size) const {
  return CompareLevels(a, b, size, true);
}

}  // namespace pdx
