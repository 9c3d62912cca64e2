#pragma once

#include <map>
#include <optional>
#include <string>

#include "make/BoardProfiles.h"
#include "storage/StorageLayer.h"

namespace quarvel::cli {

// Exit statuses of quarvel-cli.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the job or the check failed
inline constexpr int kExitUsage = 2;    // the command line was wrong

struct ListOptions {
  bool json = false;
};

struct MakeOptions {
  std::string card;
  std::string profile;
  std::string boot;
  std::map<ImageRole, std::string> slotFiles;  // explicit files that override a slot
  std::optional<std::string> dataDir;
  std::optional<std::string> createSize;
  bool noVerify = false;
  bool yes = false;
  bool force = false;
  std::optional<std::uint32_t> volumeId;  // fixed FAT32 volume ID (reproducible card images)
};

struct InspectOptions {
  std::string card;
  std::optional<std::string> profile;
  bool json = false;
};

int RunList(StorageLayer& storage, const ListOptions& options);
int RunMake(StorageLayer& storage, const MakeOptions& options);
int RunInspect(StorageLayer& storage, const InspectOptions& options);

}  // namespace quarvel::cli
