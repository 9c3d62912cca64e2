#pragma once
// The three board families quarvel makes cards for: which images make up a boot card,
// where each comes from, where on the card it starts, and how its failures are worded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

enum class BoardProfile { WinceWm, AndroidQv8, AndroidQv3 };

enum class ImageRole { Boot, MBoot, Logo, Bl1, Bl2, Tzsw, Bui, SecondBoot, UbootHeader };

enum class PlacementRule {
  Plain,            // image sector j goes to card sector start + j
  ShiftedChecksum,  // image sector j goes to start + 1 + j; the first chunk carries a checksum
};

struct ImageSlot {
  ImageRole role;
  std::uint32_t startSector;
  int openCheckOrder;  // place among the job's open checks (1 = first); 0: not checked
  std::string_view openFailureMessage;  // empty when the slot has no open check
  std::string_view writeFailureMessage;
  bool writtenOnlyWhenPathSet;  // MBoot: written only when a path is stored
};

struct DefaultFile {
  ImageRole role;
  std::string_view fileName;
};

struct ProfileInfo {
  BoardProfile profile;
  std::string_view caption;      // the radio button's caption
  std::string_view cliName;      // the command line's name for it
  PlacementRule placement;
  std::span<const ImageSlot> slots;            // in write order
  std::span<const DefaultFile> defaultFiles;   // in the order a profile switch stores them
};

const ProfileInfo& InfoOf(BoardProfile profile);
std::span<const ProfileInfo> AllProfiles();
std::optional<BoardProfile> ProfileFromCliName(std::string_view name);

// The selected profile from the radio buttons' check states: AndroidQv8 when its radio is
// checked, else AndroidQv3 when its radio is checked, else WinceWm (whatever its radio says).
BoardProfile SelectedProfile(bool androidQv8Checked, bool androidQv3Checked);

// The slots of a profile whose files are opened before the card is touched, in check order
// (Boot first).
std::vector<const ImageSlot*> OpenChecksOf(BoardProfile profile);

std::string_view RoleName(ImageRole role);

// File names that go with the images.
inline constexpr std::string_view kBuiFileName = "boot_ui_logo.bin";
inline constexpr std::string_view kCompanionPrefix = "m";  // WinceWm: image.nb0 brings mimage.nb0

}  // namespace quarvel
