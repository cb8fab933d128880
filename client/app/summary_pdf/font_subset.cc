#define POINTERHOLDER_TRANSITION 4  // qpdf: std::shared_ptr throughout, no transition warnings
#include "summary_pdf/font_subset.h"

// The fuzz build (Clang) cannot compile qpdf's headers; there the text layer is not rewritten and
// nothing calls this.
#ifndef VESPERLYN_NO_QPDF
#include <harfbuzz/hb-ot.h>
#include <harfbuzz/hb-subset.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace summary_pdf {

namespace {

// Content streams, forms, patterns and glyph procedures visited in one document; past it nothing
// is subset.
constexpr size_t kMaxScans = 4096;
constexpr int kMaxNesting = 64;

using GlyphSet = std::set<uint32_t>;

// Where a font's codes lead: the font program and, for a CID font with a map of its own, that map.
struct FontTarget {
  bool subsettable = false;
  QPDFObjGen program;
  std::string cid_to_gid;  // big-endian glyph ids by CID; empty: the CID is the glyph id
};

// A Type0 font with two-byte codes that are CIDs, over a TrueType program or an OpenType one.
FontTarget target_of(QPDFObjectHandle font) {
  FontTarget t;
  if (!font.isDictionary() || !font.getKey("/Subtype").isNameAndEquals("/Type0") ||
      !font.getKey("/Encoding").isNameAndEquals("/Identity-H"))
    return t;
  QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
  if (!descendants.isArray() || descendants.getArrayNItems() != 1) return t;
  QPDFObjectHandle cid_font = descendants.getArrayItem(0);
  QPDFObjectHandle descriptor = cid_font.getKeyIfDict("/FontDescriptor");
  if (!descriptor.isDictionary()) return t;
  QPDFObjectHandle program;
  if (cid_font.getKey("/Subtype").isNameAndEquals("/CIDFontType2")) {
    program = descriptor.getKey("/FontFile2");
    QPDFObjectHandle map = cid_font.getKey("/CIDToGIDMap");
    if (map.isStream()) {
      std::shared_ptr<Buffer> data = map.getStreamData(qpdf_dl_generalized);
      if (!data) return t;
      t.cid_to_gid.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      if (t.cid_to_gid.empty()) return t;
    } else if (!map.isNull() && !map.isNameAndEquals("/Identity")) {
      return t;
    }
  } else if (cid_font.getKey("/Subtype").isNameAndEquals("/CIDFontType0")) {
    program = descriptor.getKey("/FontFile3");
    if (!program.isStream() || !program.getDict().getKey("/Subtype").isNameAndEquals("/OpenType")) return t;
  }
  if (!program.isStream() || !program.isIndirect()) return t;
  t.program = program.getObjGen();
  t.subsettable = true;
  return t;
}

// The glyphs each program shows, found by reading every content stream the pages draw with.
class FontUses {
 public:
  struct Scan {
    QPDFObjectHandle content;  // a stream or an array of streams
    QPDFObjectHandle resources;
    QPDFObjectHandle font = QPDFObjectHandle::newNull();  // selected when it starts: a form draws with its caller's
  };

  // `content` names the stream (or the page of an array of them); `owner` holds the resources.
  void add(Scan scan, QPDFObjGen content, QPDFObjGen owner) {
    owners.insert(owner);
    for (QPDFObjectHandle o : {scan.resources, scan.resources.getKeyIfDict("/Font")})
      if (o.isIndirect()) owners.insert(o.getObjGen());
    if (!seen_.insert({content, scan.font.isIndirect() ? scan.font.getObjGen() : QPDFObjGen()}).second) return;
    if (seen_.size() > kMaxScans) unknown = true;
    else queue_.push_back(std::move(scan));
  }
  void run();
  const FontTarget& target(QPDFObjectHandle font);

  std::map<QPDFObjGen, GlyphSet> glyphs;  // by program
  std::map<QPDFObjGen, FontTarget> targets;  // by font, each font selected
  std::set<QPDFObjGen> owners;  // the objects whose resources were read with their content
  bool unknown = false;  // text shown in a way not followed: nothing is subset

 private:
  void queue_resources(QPDFObjectHandle resources);

  std::vector<Scan> queue_;
  std::set<std::pair<QPDFObjGen, QPDFObjGen>> seen_;
};

class ContentReader : public QPDFObjectHandle::ParserCallbacks {
 public:
  ContentReader(FontUses& uses, const FontUses::Scan& scan) : uses_(uses), resources_(scan.resources), font_(scan.font) {}

  void handleObject(QPDFObjectHandle object) override {
    if (!object.isOperator()) {
      operands_.push_back(object);
      return;
    }
    operate(object.getOperatorValue());
    operands_.clear();
  }
  void handleEOF() override {}

 private:
  void operate(const std::string& op) {
    if (op == "q") {
      saved_.push_back(font_);
    } else if (op == "Q") {
      if (!saved_.empty()) {
        font_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "Tf") {
      font_ = operands_.size() == 2 && operands_[0].isName()
                  ? resources_.getKeyIfDict("/Font").getKeyIfDict(operands_[0].getName())
                  : QPDFObjectHandle::newNull();
      select();
    } else if (op == "Tj" || op == "'") {
      if (!operands_.empty()) show(operands_.back());
    } else if (op == "\"") {
      if (operands_.size() == 3) show(operands_[2]);
    } else if (op == "TJ") {
      if (operands_.size() == 1 && operands_[0].isArray())
        for (QPDFObjectHandle item : operands_[0].aitems())
          if (item.isString()) show(item);
    } else if (op == "Do") {
      if (operands_.size() != 1 || !operands_[0].isName()) return;
      QPDFObjectHandle form = resources_.getKeyIfDict("/XObject").getKeyIfDict(operands_[0].getName());
      if (!form.isStream() || !form.isIndirect() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) return;
      QPDFObjectHandle own = form.getDict().getKey("/Resources");
      uses_.add({form, own.isDictionary() ? own : resources_, font_}, form.getObjGen(), form.getObjGen());
    }
  }

  // A font of glyph procedures may draw with fonts of its own.
  void select() {
    if (!font_.isDictionary()) return;
    if (font_.isIndirect()) uses_.target(font_);
    if (font_.getKey("/Subtype").isNameAndEquals("/Type3")) {
      if (!font_.isIndirect()) {
        uses_.unknown = true;
        return;
      }
      QPDFObjectHandle own = font_.getKey("/Resources");
      QPDFObjectHandle procs = font_.getKey("/CharProcs");
      if (procs.isDictionary())
        for (auto [name, proc] : procs.ditems())
          if (proc.isStream())
            uses_.add({proc, own.isDictionary() ? own : resources_}, proc.getObjGen(), font_.getObjGen());
    }
  }

  void show(QPDFObjectHandle text) {
    if (!text.isString()) return;
    if (!font_.isDictionary()) {  // text in a font not known here
      uses_.unknown = true;
      return;
    }
    if (!font_.isIndirect()) return;  // its program, if any, is left whole (no font leads to it)
    const FontTarget& t = uses_.target(font_);
    if (!t.subsettable) return;
    const std::string codes = text.getStringValue();
    GlyphSet& glyphs = uses_.glyphs[t.program];
    for (size_t i = 0; i + 1 < codes.size(); i += 2) {
      const uint32_t cid = (static_cast<unsigned char>(codes[i]) << 8) | static_cast<unsigned char>(codes[i + 1]);
      if (t.cid_to_gid.empty()) {
        glyphs.insert(cid);
      } else if (2 * cid + 1 < t.cid_to_gid.size()) {
        glyphs.insert((static_cast<unsigned char>(t.cid_to_gid[2 * cid]) << 8) |
                      static_cast<unsigned char>(t.cid_to_gid[2 * cid + 1]));
      }
    }
  }

  FontUses& uses_;
  QPDFObjectHandle resources_;
  QPDFObjectHandle font_;
  std::vector<QPDFObjectHandle> saved_;
  std::vector<QPDFObjectHandle> operands_;
};

const FontTarget& FontUses::target(QPDFObjectHandle font) {
  auto [it, added] = targets.try_emplace(font.getObjGen());
  if (added) it->second = target_of(font);
  return it->second;
}

// Patterns and soft masks draw with the resources they name, whether or not this content uses them.
void FontUses::queue_resources(QPDFObjectHandle resources) {
  auto own_or = [&](QPDFObjectHandle stream) {
    QPDFObjectHandle own = stream.getDict().getKey("/Resources");
    return own.isDictionary() ? own : resources;
  };
  QPDFObjectHandle patterns = resources.getKeyIfDict("/Pattern");
  if (patterns.isDictionary())
    for (auto [name, pattern] : patterns.ditems())
      if (pattern.isStream() && pattern.isIndirect()) add({pattern, own_or(pattern)}, pattern.getObjGen(), pattern.getObjGen());
  QPDFObjectHandle states = resources.getKeyIfDict("/ExtGState");
  if (states.isDictionary())
    for (auto [name, state] : states.ditems()) {
      QPDFObjectHandle group = state.getKeyIfDict("/SMask").getKeyIfDict("/G");
      if (group.isStream() && group.isIndirect()) add({group, own_or(group)}, group.getObjGen(), group.getObjGen());
    }
}

void FontUses::run() {
  while (!queue_.empty() && !unknown) {
    Scan scan = std::move(queue_.back());
    queue_.pop_back();
    queue_resources(scan.resources);
    ContentReader reader(*this, scan);
    QPDFObjectHandle::parseContentStream(scan.content, &reader);
  }
}

// Every indirect object that refers to each object, read through the direct objects it holds.
class Referrers {
 public:
  explicit Referrers(QPDF& doc) {
    for (QPDFObjectHandle& object : doc.getAllObjects())
      walk(object.isStream() ? object.getDict() : object, object.getObjGen(), 0);
  }
  const std::set<QPDFObjGen>& of(QPDFObjGen target) const {
    static const std::set<QPDFObjGen> none;
    auto it = by_target_.find(target);
    return it == by_target_.end() ? none : it->second;
  }
  bool complete() const { return complete_; }

 private:
  void walk(QPDFObjectHandle object, QPDFObjGen owner, int depth) {
    if (depth > kMaxNesting) {
      complete_ = false;
      return;
    }
    auto visit = [&](QPDFObjectHandle child) {
      if (child.isIndirect()) by_target_[child.getObjGen()].insert(owner);
      else walk(child, owner, depth + 1);
    };
    if (object.isArray()) {
      for (QPDFObjectHandle item : object.aitems()) visit(item);
    } else if (object.isDictionary()) {
      for (auto [key, value] : object.ditems()) visit(value);
    }
  }
  std::map<QPDFObjGen, std::set<QPDFObjGen>> by_target_;
  bool complete_ = true;
};

// Only descriptors lead to the program, only CID fonts to those, and only fonts whose every use
// was read to those.
bool every_use_read(QPDF& doc, const Referrers& refs, const FontUses& uses, QPDFObjGen program) {
  const auto& descriptors = refs.of(program);
  if (descriptors.empty()) return false;
  for (QPDFObjGen d : descriptors) {
    QPDFObjectHandle descriptor = doc.getObjectByObjGen(d);
    if (!descriptor.isDictionary() || !descriptor.getKey("/Type").isNameAndEquals("/FontDescriptor")) return false;
    const auto& cid_fonts = refs.of(d);
    if (cid_fonts.empty()) return false;
    for (QPDFObjGen c : cid_fonts) {
      QPDFObjectHandle cid_font = doc.getObjectByObjGen(c);
      if (!cid_font.isDictionary() || cid_font.getKey("/FontDescriptor").getObjGen() != d) return false;
      const auto& fonts = refs.of(c);
      if (fonts.empty()) return false;
      for (QPDFObjGen f : fonts) {
        auto target = uses.targets.find(f);
        if (target == uses.targets.end() || !target->second.subsettable || target->second.program != program) return false;
        for (QPDFObjGen holder : refs.of(f))
          if (!uses.owners.contains(holder)) return false;
      }
    }
  }
  return true;
}

struct HbDeleter {
  void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
  void operator()(hb_face_t* f) const { hb_face_destroy(f); }
  void operator()(hb_subset_input_t* i) const { hb_subset_input_destroy(i); }
};
using Blob = std::unique_ptr<hb_blob_t, HbDeleter>;
using Face = std::unique_ptr<hb_face_t, HbDeleter>;

std::string_view blob_bytes(hb_blob_t* blob) {
  unsigned int length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  return {data ? data : "", data ? length : 0};
}

// Whether the CFF program keys its glyphs by CID (its top dictionary has the ROS operator); nullopt
// when the table does not read.
std::optional<bool> cff_is_cid_keyed(hb_face_t* face) {
  const Blob table(hb_face_reference_table(face, HB_TAG('C', 'F', 'F', ' ')));
  const std::string_view cff = blob_bytes(table.get());
  auto byte = [&](size_t at) { return static_cast<unsigned char>(cff[at]); };
  if (cff.size() < 4) return std::nullopt;
  size_t at = byte(2);
  // An INDEX: count, offset size, offsets, data; `first` gets its first entry.
  auto index = [&](std::string_view* first) -> bool {
    if (at + 2 > cff.size()) return false;
    const size_t count = (byte(at) << 8) | byte(at + 1);
    at += 2;
    if (count == 0) return first == nullptr;
    if (at + 1 > cff.size()) return false;
    const size_t size = byte(at++);
    if (size < 1 || size > 4 || at + (count + 1) * size > cff.size()) return false;
    auto offset = [&](size_t i) {
      size_t v = 0;
      for (size_t k = 0; k < size; ++k) v = (v << 8) | byte(at + i * size + k);
      return v;
    };
    const size_t base = at + (count + 1) * size - 1;
    const size_t start = offset(0), next = offset(1), end = offset(count);
    if (start < 1 || next < start || end < next || base + end > cff.size()) return false;
    if (first) *first = cff.substr(base + start, next - start);
    at = base + end;
    return true;
  };
  std::string_view top;
  if (!index(nullptr) || !index(&top)) return std::nullopt;
  for (size_t i = 0; i < top.size();) {
    const auto b = static_cast<unsigned char>(top[i]);
    if (b == 12) {
      if (i + 1 >= top.size()) return std::nullopt;
      if (static_cast<unsigned char>(top[i + 1]) == 30) return true;
      i += 2;
    } else if (b <= 21) {
      ++i;
    } else if (b == 28) {
      i += 3;
    } else if (b == 29) {
      i += 5;
    } else if (b == 30) {  // a real: nibbles up to an 0xf
      for (++i; i < top.size() && (static_cast<unsigned char>(top[i]) & 0x0f) != 0x0f &&
                (static_cast<unsigned char>(top[i]) >> 4) != 0x0f;
           ++i) {
      }
      ++i;
    } else if (b >= 32 && b <= 246) {
      ++i;
    } else if (b >= 247 && b <= 254) {
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return false;
}

// The face of a collection whose PostScript name is the font's (its subset tag taken off).
std::optional<unsigned> face_index(hb_blob_t* blob, std::string_view base_font) {
  const unsigned count = hb_face_count(blob);
  if (count == 1) return 0;
  if (const size_t plus = base_font.find('+'); plus == 6) base_font.remove_prefix(plus + 1);
  std::optional<unsigned> found;
  for (unsigned i = 0; i < count; ++i) {
    const Face face(hb_face_create(blob, i));
    char name[256];
    unsigned size = sizeof name;
    hb_ot_name_get_utf8(face.get(), HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, name);
    if (std::string_view(name, size) != base_font) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

struct Subset {
  std::string deflated;
  size_t length = 0;  // inflated
};

// The program keeping the glyphs at their ids, deflated; nullopt when it does not subset.
std::optional<Subset> subset_program(std::string_view program, const GlyphSet& glyphs, std::string_view base_font,
                                          bool open_type) {
  const Blob blob(hb_blob_create(program.data(), static_cast<unsigned>(program.size()), HB_MEMORY_MODE_READONLY,
                                 nullptr, nullptr));
  const std::optional<unsigned> index = face_index(blob.get(), base_font);
  if (!index) return std::nullopt;
  const Face face(hb_face_create(blob.get(), *index));
  if (hb_face_get_glyph_count(face.get()) == 0) return std::nullopt;
  // The CIDs of a CID-keyed CFF program are not its glyph ids.
  if (open_type && cff_is_cid_keyed(face.get()) != false) return std::nullopt;
  const std::unique_ptr<hb_subset_input_t, HbDeleter> input(hb_subset_input_create_or_fail());
  if (!input) return std::nullopt;
  hb_set_t* keep = hb_subset_input_glyph_set(input.get());
  for (uint32_t g : glyphs) hb_set_add(keep, g);
  hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NOTDEF_OUTLINE);
  // A PDF viewer draws glyphs by id and shapes nothing.
  hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (hb_tag_t tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F')})
    hb_set_add(drop, tag);
  const Face subset(hb_subset_or_fail(face.get(), input.get()));
  if (!subset) return std::nullopt;
  const Blob out(hb_face_reference_blob(subset.get()));
  const std::string_view bytes = blob_bytes(out.get());
  if (bytes.empty()) return std::nullopt;
  Pl_Buffer buffer("subset font");
  Pl_Flate deflate("subset font", &buffer, Pl_Flate::a_deflate);
  deflate.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  deflate.finish();
  std::shared_ptr<Buffer> deflated = buffer.getBufferSharedPointer();
  if (!deflated) return std::nullopt;
  return Subset{std::string(reinterpret_cast<const char*>(deflated->getBuffer()), deflated->getSize()), bytes.size()};
}

// An embedded program as stored, with the name of the fonts that lead to it.
struct Program {
  QPDFObjGen stream;
  std::vector<QPDFObjGen> copies;  // programs stored alike, which the fonts leave for `stream`
  std::string font_name;
  std::string encoding;  // the stream's filters
  std::shared_ptr<std::string> stored;
  bool open_type = false;
  GlyphSet glyphs;
};

// Every descriptor of the program names the same font: the name picks the face of a collection.
std::optional<Program> program_of(QPDF& doc, const Referrers& refs, QPDFObjGen og) {
  Program p;
  p.stream = og;
  std::optional<std::string> name;
  for (QPDFObjGen d : refs.of(og)) {
    QPDFObjectHandle font_name = doc.getObjectByObjGen(d).getKey("/FontName");
    const std::string n = font_name.isName() ? font_name.getName().substr(1) : std::string();
    if (name && *name != n) return std::nullopt;
    name = n;
  }
  p.font_name = name.value_or("");
  QPDFObjectHandle stream = doc.getObjectByObjGen(og);
  QPDFObjectHandle dict = stream.getDict();
  p.open_type = dict.getKey("/Subtype").isNameAndEquals("/OpenType");
  p.encoding = dict.getKey("/Filter").unparse() + " " + dict.getKey("/DecodeParms").unparse();
  std::shared_ptr<Buffer> raw = stream.getRawStreamData();
  if (!raw) return std::nullopt;
  p.stored = std::make_shared<std::string>(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  return p;
}

// Replaces the program by its subset and points the descriptors of its copies at it.
bool cut(QPDF& doc, const Referrers& refs, const Program& p) {
  QPDFObjectHandle stream = doc.getObjectByObjGen(p.stream);
  std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
  if (!data) return false;
  const std::string_view program(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  auto subset = subset_program(program, p.glyphs, p.font_name, p.open_type);
  if (!subset || subset->length >= program.size()) return false;
  stream.replaceStreamData(subset->deflated, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
  if (!p.open_type)
    stream.getDict().replaceKey("/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(subset->length)));
  const char* key = p.open_type ? "/FontFile3" : "/FontFile2";
  for (QPDFObjGen copy : p.copies)
    for (QPDFObjGen d : refs.of(copy)) doc.getObjectByObjGen(d).replaceKey(key, stream);
  return true;
}

}  // namespace

bool subset_embedded_fonts(QPDF& doc) {
  try {
    const size_t warnings = doc.numWarnings();
    FontUses uses;
    for (QPDFObjectHandle page : doc.getAllPages()) {
      // Resources inherited from the page tree belong to the node that holds them.
      QPDFObjectHandle holder = page;
      for (int depth = 0; holder.isDictionary() && !holder.hasKey("/Resources") && depth < kMaxNesting; ++depth)
        holder = holder.getKey("/Parent");
      QPDFObjectHandle resources = holder.getKeyIfDict("/Resources");
      if (holder.isIndirect()) uses.owners.insert(holder.getObjGen());
      QPDFObjectHandle contents = page.getKey("/Contents");
      if (contents.isStream() || contents.isArray())
        uses.add({contents, resources}, page.getObjGen(), page.getObjGen());
      QPDFObjectHandle annotations = page.getKey("/Annots");
      if (!annotations.isArray()) continue;
      for (QPDFObjectHandle annotation : annotations.aitems()) {
        QPDFObjectHandle looks = annotation.getKeyIfDict("/AP");
        if (!looks.isDictionary()) continue;
        for (auto [kind, look] : looks.ditems()) {
          std::vector<QPDFObjectHandle> streams;
          if (look.isStream()) streams.push_back(look);
          else if (look.isDictionary())
            for (auto [state, stream] : look.ditems()) streams.push_back(stream);
          for (QPDFObjectHandle s : streams)
            if (s.isStream() && s.isIndirect()) uses.add({s, s.getDict().getKey("/Resources")}, s.getObjGen(), s.getObjGen());
        }
      }
    }
    uses.run();
    // Content that did not read cleanly may show glyphs not counted.
    if (uses.unknown || doc.numWarnings() != warnings) return false;

    const Referrers refs(doc);
    if (!refs.complete()) return false;
    // The print embeds one program again for each font it makes of it: programs stored alike under
    // one name are cut once, to the glyphs of all their fonts, and kept once.
    std::vector<Program> programs;
    for (const auto& [og, glyphs] : uses.glyphs) {
      if (glyphs.empty() || !every_use_read(doc, refs, uses, og)) continue;
      auto found = program_of(doc, refs, og);
      if (!found) continue;
      auto same = std::find_if(programs.begin(), programs.end(), [&](const Program& p) {
        return p.font_name == found->font_name && p.encoding == found->encoding && *p.stored == *found->stored;
      });
      if (same == programs.end()) same = programs.insert(programs.end(), std::move(*found));
      else same->copies.push_back(og);
      same->glyphs.insert(glyphs.begin(), glyphs.end());
    }
    bool changed = false;
    for (const Program& p : programs) {
      try {
        if (cut(doc, refs, p)) changed = true;
      } catch (const std::exception&) {
        // That program stays whole.
      }
    }
    return changed;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace summary_pdf
#endif
