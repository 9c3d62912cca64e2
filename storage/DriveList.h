#pragma once
// The drive list as the handlers see it (an editable, sorted drop-down list in the dialog),
// the Make button, and what quarvel remembers of each listed card.

#include <map>
#include <string>
#include <vector>

#include "storage/StorageRecords.h"

namespace quarvel {

class DriveListControl {
 public:
  virtual ~DriveListControl() = default;
  virtual void ResetContent() = 0;
  virtual void AddString(const std::string& text) = 0;
  virtual int GetCount() const = 0;
  virtual void SetCurSel(int index) = 0;
  virtual int GetCurSel() const = 0;  // -1: nothing selected
  virtual std::string GetItemText(int index) const = 0;
  virtual void Enable(bool enabled) = 0;
};

class EnableControl {
 public:
  virtual ~EnableControl() = default;
  virtual void Enable(bool enabled) = 0;
};

// Identity of every card in the list at the last "Find SD", keyed by the item text.
using CardIdentities = std::map<std::string, CardIdentity>;

// A drive list that lives in memory: the command line's, and the tests'.
class DriveListModel final : public DriveListControl {
 public:
  void ResetContent() override { items_.clear(), selected_ = -1; }
  void AddString(const std::string& text) override { items_.push_back(text); }
  int GetCount() const override { return static_cast<int>(items_.size()); }
  void SetCurSel(int index) override {
    selected_ = index >= 0 && index < GetCount() ? index : -1;
  }
  int GetCurSel() const override { return selected_; }
  std::string GetItemText(int index) const override {
    return index >= 0 && index < GetCount() ? items_[static_cast<std::size_t>(index)] : std::string();
  }
  void Enable(bool enabled) override { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  int selected_ = -1;
  bool enabled_ = true;
};

class EnableFlag final : public EnableControl {
 public:
  void Enable(bool enabled) override { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
};

}  // namespace quarvel
