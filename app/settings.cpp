/*
 * Converts between the stored settings records and plain Settings values, and checks a typed port.
 * readSettings copies the first Config record, reading null strings as empty and unknown security
 * names as "None". It takes the removed-mail limits from their own record, clamped, or keeps the
 * struct defaults when that record is missing. writeSettings stores both back and creates the
 * removed-mail record on the first save; the caller commits.
 */
#include "settings.h"

#include <algorithm>
#include <charconv>

#include "tables.h"

const char* const badPortText = "The port must be a number from 1 to 65535.";
const char* const securityChoices[3] = {"None", "STARTTLS", "SSL/TLS"};

// The comparison is exact and case sensitive, so "starttls" is not a choice.
bool isSecurityChoice(const std::string& text) {
  for (const char* choice : securityChoices) {
    if (text == choice) return true;
  }
  return false;
}

namespace {
std::string textOf(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

std::optional<Settings> readSettings(dbDatabase& db) {
  keldraCursor<Config> config(dbCursorForReading, &db);
  if (selectConfig(config) == 0) return std::nullopt;
  Settings settings;
  settings.server = textOf(config->server);
  // The signed field is read back through its 16 bits: port 40000 stored as -25536 returns as
  // 40000.
  settings.port = uint16_t(config->port);
  settings.username = textOf(config->username);
  settings.password = textOf(config->password);
  settings.fromAdd = config->fromAdd;
  settings.toAdd = config->toAdd;
  settings.subjectAdd = config->subjectAdd;
  settings.autoRemove = config->autoRemove;
  settings.autoExecute = config->autoExecute;
  settings.emailProgram = textOf(config->emailProgram);
  // A record from before the field existed, or anything unknown, means no security.
  settings.security = isSecurityChoice(textOf(config->security)) ? textOf(config->security) : "None";
  keldraCursor<RemovedMailSettings> removed(dbCursorForReading, &db);
  if (removed.select() > 0) {
    settings.removedDays = std::clamp(int(removed->removedDays), 0, maxRemovedDays);
    settings.removedMaxMB = std::clamp(int(removed->removedMaxMB), 0, maxRemovedMB);
  }
  return settings;
}

bool writeSettings(dbDatabase& db, const Settings& settings) {
  keldraCursor<Config> config(dbCursorForUpdate, &db);
  if (selectConfig(config) == 0) return false;
  // The record's strings point into `settings` until update copies them in.
  config->server = settings.server.c_str();
  config->port = int16_t(settings.port);
  config->username = settings.username.c_str();
  config->password = settings.password.c_str();
  config->fromAdd = settings.fromAdd;
  config->toAdd = settings.toAdd;
  config->subjectAdd = settings.subjectAdd;
  config->autoRemove = settings.autoRemove;
  config->autoExecute = settings.autoExecute;
  config->emailProgram = settings.emailProgram.c_str();
  config->security = settings.security.c_str();
  config.update();
  RemovedMailSettings removed{settings.removedDays, settings.removedMaxMB};
  keldraCursor<RemovedMailSettings> stored(dbCursorForUpdate, &db);
  // The record is inserted only on the first save; afterwards it is rewritten only when one of its
  // two values differs, so an unchanged save updates nothing.
  if (stored.select() == 0) {
    db.insertRecord(&RemovedMailSettings_descriptor, &removed);
  } else if (stored->removedDays != removed.removedDays || stored->removedMaxMB != removed.removedMaxMB) {
    *stored.get() = removed;
    stored.update();
  }
  return true;
}

std::optional<uint16_t> parsePortText(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // More than five characters are rejected before parsing, so "000080" fails even though
  // from_chars would read it as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign and the whole text must be used: " 8080 " trims to 8080 and passes,
  // "80x" stops at the x and fails, and "0" and "65536" fall outside the range.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return uint16_t(value);
}
