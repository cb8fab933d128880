/*
 * Derives the build's UUID text from the GNU build ID and turns the process start into a calendar
 * time. The running program's own headers, reached by dl_iterate_phdr, and the bytes of an ELF
 * file both lead to build_id_in_notes, which hands a found ID to uuid_from_build_id, so the same
 * ID gives the same text either way. Input that cannot be read yields an empty result.
 */
#include "crash_metadata/build_identity.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/process.h"
#include "core/time.h"

namespace crash_metadata {
namespace {

// Walks the notes of one note area for the GNU build id.
std::optional<std::string> build_id_in_notes(const uint8_t* p, size_t n) {
  size_t off = 0;
  while (off + sizeof(Elf64_Nhdr) <= n) {
    Elf64_Nhdr h;
    std::memcpy(&h, p + off, sizeof h);
    const size_t name_at = off + sizeof h;
    const size_t desc_at = name_at + ((h.n_namesz + 3u) & ~size_t{3});
    const size_t next = desc_at + ((h.n_descsz + 3u) & ~size_t{3});
    // Name and description are padded to four bytes. The second test is not redundant: the padding
    // sum is 32-bit and wraps, so a length of 0xFFFFFFFE pads to 0 and only the unpadded length
    // shows the overrun.
    if (next > n || desc_at + h.n_descsz > n) return std::nullopt;
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(p + name_at, "GNU", 4) == 0)
      return uuid_from_build_id(std::span<const uint8_t>(p + desc_at, h.n_descsz));
    off = next;
  }
  return std::nullopt;
}

int find_main_image(dl_phdr_info* info, size_t, void* out) {
  auto* result = static_cast<std::optional<std::string>*>(out);
  // The first object is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* notes = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    if (auto id = build_id_in_notes(notes, ph.p_memsz)) {
      *result = std::move(id);
      break;
    }
  }
  // Non-zero ends dl_iterate_phdr after this first object, so a library's build ID is not taken
  // for the program's.
  return 1;
}

}  // namespace

std::optional<std::string> uuid_from_build_id(std::span<const uint8_t> b) {
  // A longer ID is cut: of 20 bytes the last four are dropped.
  if (b.size() < 16) return std::nullopt;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::optional<std::string> build_id_uuid_of_elf(std::span<const uint8_t> image) {
  if (image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > image.size()) return std::nullopt;
  // e_phoff was checked against the size first, so this sum cannot wrap.
  if (eh.e_phnum > 4096 || eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > image.size()) return std::nullopt;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    // The length is compared by subtraction after the offset check, since offset plus length could
    // wrap. An unusable segment is skipped and the next one tried.
    if (ph.p_type != PT_NOTE || ph.p_offset > image.size() || ph.p_filesz > image.size() - ph.p_offset) continue;
    if (auto id = build_id_in_notes(image.data() + ph.p_offset, ph.p_filesz)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> executable_image_uuid() {
  std::optional<std::string> out;
  dl_iterate_phdr(find_main_image, &out);
  return out;
}

std::optional<std::string> process_start_time() {
  auto ticks = core::process::process_start_time(::getpid());
  if (!ticks) return std::nullopt;
  std::ifstream stat("/proc/stat");
  std::string line;
  int64_t btime = -1;
  while (std::getline(stat, line)) {
    if (line.starts_with("btime ")) {
      btime = std::strtoll(line.c_str() + 6, nullptr, 10);
      break;
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return std::nullopt;
  const int64_t whole = static_cast<int64_t>(*ticks / static_cast<uint64_t>(hz));
  // The remainder becomes nanoseconds: at 100 ticks per second, 12,345 ticks are 123 s and 45 ×
  // 1,000,000,000 / 100 = 450,000,000 ns.
  const int64_t frac_ns = static_cast<int64_t>(*ticks % static_cast<uint64_t>(hz)) * 1'000'000'000 / hz;
  const core::SysNanos t{std::chrono::seconds(btime + whole) + std::chrono::nanoseconds(frac_ns)};
  return core::format_rfc3339(t);
}

}  // namespace crash_metadata
