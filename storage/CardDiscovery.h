#pragma once
// "Find SD": the volumes that qualify as boot cards, listed in the drive list.
// A removable drive qualifies on any bus but SATA, a fixed drive behind USB, SD or MMC, in
// both cases with a medium present; the disk that holds the running system never does.

#include <string>
#include <vector>

#include "storage/DriveList.h"
#include "storage/MessageSink.h"
#include "storage/StorageLayer.h"

namespace quarvel {

struct CardInfo {
  std::string path;  // the list item's text
  DriveType driveType = DriveType::Other;
  StorageDescriptor descriptor;
  CardIdentity identity;
  bool isVirtual = false;  // an image file given by the front end
};

// The bus rule: which drive types on which buses can be cards.
bool BusQualifies(DriveType driveType, BusType busType);

// Fills `descriptor` and checks the device number can be read. Shows the device-error box for
// a failed device-number query, and for a failed property query while a medium is present.
bool QueryStorageDescriptor(StorageLayer& storage, MessageSink& sink, DeviceHandle volume,
                            StorageDescriptor& descriptor);

// True when the volume qualifies as a card; fills `info` then. Shows the device-error box when
// the volume cannot be opened; every other reason to skip a volume is silent.
bool IsCardCandidate(StorageLayer& storage, MessageSink& sink, const std::string& volumePath,
                     CardInfo& info);

// A virtual card (an image file given by the front end): listed without the qualifying rule,
// as long as it opens. Shows the device-error box when it does not.
bool ProbeVirtualCard(StorageLayer& storage, MessageSink& sink, const std::string& path,
                      CardInfo& info);

// Empties the list, disables it and Make, and adds every qualifying volume in ascending
// order, then the virtual cards (image files) given by the front end. Returns what was listed
// and records each card's identity for the open's re-check.
std::vector<CardInfo> EnumerateCards(StorageLayer& storage, MessageSink& sink,
                                     DriveListControl& driveList, EnableControl& makeButton,
                                     const std::vector<std::string>& virtualCards,
                                     CardIdentities& identities);

// The "Find SD" button: enumerate, then select item 0 and enable the list and Make when
// something qualified.
std::vector<CardInfo> OnFindSd(StorageLayer& storage, MessageSink& sink,
                               DriveListControl& driveList, EnableControl& makeButton,
                               const std::vector<std::string>& virtualCards,
                               CardIdentities& identities);

}  // namespace quarvel
