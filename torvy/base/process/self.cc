#include "torvy/base/process/self.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace torvy::base {

std::filesystem::path GetSelfExecutablePath() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::string GetVersionIdentity() {
  const ReleaseType release = GetReleaseType();
  if (release == ReleaseType::kTest || release == ReleaseType::kDev) {
    return GetVersionIdentity(release, GetSelfExecutablePath());
  }
  return CliVersion().ToString();
}

std::string GetVersionIdentity(ReleaseType release,
                               const std::filesystem::path& executable) {
  if (release != ReleaseType::kTest && release != ReleaseType::kDev) {
    return CliVersion().ToString();
  }
  // The file clock's epoch is not 1970, so go through the system clock.
  const auto modified = std::chrono::file_clock::to_sys(
      std::filesystem::last_write_time(executable));
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            modified.time_since_epoch())
                            .count());
}

bool MapProgramCode() {
#ifdef MADV_POPULATE_READ
  bool mapped = false;
  // The first object listed is the program itself; returning non-zero ends
  // the walk there.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        bool& done = *static_cast<bool*>(data);
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 ||
              (segment.p_flags & PF_W) != 0) {
            continue;
          }
          const uintptr_t start =
              (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
          const uintptr_t end =
              (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page -
               1) &
              ~(page - 1);
          done = ::madvise(reinterpret_cast<void*>(start), end - start,
                           MADV_POPULATE_READ) == 0 ||
                 done;
        }
        return 1;
      },
      &mapped);
  return mapped;
#else
  return false;
#endif
}

}  // namespace torvy::base
