#pragma once
// The make job's own fixed texts. The slots' open and write failures live in the profile table.

#include <string_view>

namespace quarvel::messages {

inline constexpr std::string_view kFindSdDrive = "Find SD Drive !!!!";
inline constexpr std::string_view kSelectFile = "Select File !!!!";
inline constexpr std::string_view kInitDiskFail = "Init Disk Fail!!!!";
inline constexpr std::string_view kFormatFail = "Format Fail!!!!";
inline constexpr std::string_view kMakeSuccess = "Make Success!!!!";

}  // namespace quarvel::messages
