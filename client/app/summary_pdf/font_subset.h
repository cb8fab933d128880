#pragma once
// The printed page's embedded fonts cut down to the glyphs its pages show: the print embeds every
// font program whole, several hundred kilobytes each.
class QPDF;

namespace summary_pdf {

// Replaces, in `doc`, each embedded TrueType or OpenType program of a font whose codes are glyph ids
// by the subset the pages use, glyph ids kept. A font whose uses cannot all be found, or whose
// program does not subset, stays whole. True when a program was replaced.
bool subset_embedded_fonts(QPDF& doc);

}  // namespace summary_pdf
