// The notification filter types: the lowest severity the server should report and the
// notification categories or classifications it should not report.
//
// A disabled list with its `none` flag set disables nothing: the server is asked for everything.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::notifications {

// A notification category or classification word ("HINT", "SCHEMA", ...).
using NotificationCategory = std::string;
// A severity word ("WARNING", "INFORMATION", "UNKNOWN").
using NotificationSeverity = std::string;
// The lowest severity the server should report; empty means not given.
using NotificationMinimumSeverityLevel = std::string;

class NotificationDisabledCategories {
 public:
  NotificationDisabledCategories() = default;
  NotificationDisabledCategories(std::vector<NotificationCategory> categories, bool none)
      : categories_(std::move(categories)), none_(none) {}

  const std::vector<NotificationCategory>& DisabledCategories() const { return categories_; }
  bool DisablesNone() const { return none_; }

 private:
  std::vector<NotificationCategory> categories_;
  bool none_ = false;
};

class NotificationDisabledClassifications {
 public:
  NotificationDisabledClassifications() = default;
  NotificationDisabledClassifications(std::vector<NotificationCategory> classifications, bool none)
      : classifications_(std::move(classifications)), none_(none) {}

  const std::vector<NotificationCategory>& DisabledClassifications() const {
    return classifications_;
  }
  bool DisablesNone() const { return none_; }

 private:
  std::vector<NotificationCategory> classifications_;
  bool none_ = false;
};

}  // namespace orvane::notifications
