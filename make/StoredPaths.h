#pragma once
// The stored path of every image slot. Only profile switches and file choices set them;
// the make job reads only them.

#include <string>

#include "make/BoardProfiles.h"

namespace quarvel {

struct StoredPaths {
  std::string boot, mboot, logo, bl1, bl2, tzsw, bui, secondBoot, ubootHeader;

  std::string& operator[](ImageRole role) {
    switch (role) {
      case ImageRole::Boot: return boot;
      case ImageRole::MBoot: return mboot;
      case ImageRole::Logo: return logo;
      case ImageRole::Bl1: return bl1;
      case ImageRole::Bl2: return bl2;
      case ImageRole::Tzsw: return tzsw;
      case ImageRole::Bui: return bui;
      case ImageRole::SecondBoot: return secondBoot;
      case ImageRole::UbootHeader: return ubootHeader;
    }
    return boot;
  }
  const std::string& operator[](ImageRole role) const {
    return const_cast<StoredPaths&>(*this)[role];
  }
};

}  // namespace quarvel
