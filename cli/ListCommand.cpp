/*
 * Implements the list command. It runs OnFindSd with a local list model, enable flag and identity
 * store, and uses only the cards OnFindSd returns. Each card is printed either as an element of a
 * JSON array or as a row of an aligned table. Both forms exit with success even when no card is
 * found; JSON then prints an empty array.
 */
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/CliOutput.h"
#include "cli/Commands.h"
#include "storage/CardDiscovery.h"

namespace quarvel::cli {

int RunList(StorageLayer& storage, const ListOptions& options) {
  CliMessages sink;
  DriveListModel list;
  EnableFlag make;
  CardIdentities identities;
  const std::vector<CardInfo> cards = OnFindSd(storage, sink, list, make, {}, identities);

  if (options.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const CardInfo& card : cards) {
      out.push_back({{"path", card.path},
                     {"sizeBytes", card.identity.sizeBytes},
                     {"bus", BusTypeName(card.descriptor.busType)},
                     {"model", card.descriptor.model},
                     {"vendor", card.descriptor.vendor},
                     {"removable", card.driveType == DriveType::Removable}});
    }
    std::cout << out.dump(2) << std::endl;
    return kExitSuccess;
  }
  if (cards.empty()) {
    std::cout << "No cards found." << std::endl;
    return kExitSuccess;
  }
  // The table's model column joins vendor and model with a space when a vendor is known.
  std::printf("%-16s %10s  %-6s  %-9s  %s\n", "CARD", "SIZE", "BUS", "REMOVABLE", "MODEL");
  for (const CardInfo& card : cards) {
    const std::string model = card.descriptor.vendor.empty()
                                  ? card.descriptor.model
                                  : card.descriptor.vendor + " " + card.descriptor.model;
    std::printf("%-16s %10s  %-6s  %-9s  %s\n", card.path.c_str(),
                HumanSize(card.identity.sizeBytes).c_str(), BusTypeName(card.descriptor.busType),
                card.driveType == DriveType::Removable ? "yes" : "no", model.c_str());
  }
  return kExitSuccess;
}

}  // namespace quarvel::cli
