// The application's tables and queries on a real database in a temporary directory.
#include "tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings.h"
#include "testsupport.h"

namespace {

// Counts query errors raised during one test. SetUp resets it and TearDown checks it, so a failing
// query anywhere in a test fails that test even when the test itself looks only at results.
int queryErrors = 0;
// Error handler given to the database. It counts only dbQueryError codes and ignores every other
// code and the message.
void countErrors(int code, const char*, int) {
  if (code == dbQueryError) queryErrors++;
}

class TablesTest : public ::testing::Test {
 protected:
  // The counter is reset and the handler installed before open, so errors raised while opening are
  // counted too. The ASSERT ends the test at once if the database in the temporary directory
  // cannot be opened.
  void SetUp() override {
    queryErrors = 0;
    db.setErrorHandler(countErrors);
    ASSERT_TRUE(db.open(name.c_str(), dir.file("t.kld").c_str()));
  }
  // The count is checked after close, so it covers the whole test, the close included.
  void TearDown() override {
    db.close();
    EXPECT_EQ(queryErrors, 0);
  }

  // The texts a selection holds, in any order.
  template <class Rule>
  static std::multiset<std::string> texts(keldraCursor<Rule>& cursor, uint32_t count) {
    // Reads every record of a selection whose size the select call returned. For example, a count
    // of 3 inserts the current text and then follows next() twice more, until it returns nullptr.
    std::multiset<std::string> found;
    // With a count of 0 the cursor has no current record, so it is not read at all.
    if (count > 0) {
      do found.insert(cursor->text);
      while (cursor.next() != nullptr);
    }
    // This confirms that next() stopped after exactly as many records as the select reported.
    EXPECT_EQ(found.size(), count);
    return found;
  }

  testsupport::TempDir dir;
  // A unique database name per test keeps tests from sharing an open database.
  std::string name = testsupport::uniqueName("tables");
  // Every database in this file is built with these same mode and size arguments.
  keldraDatabase db{dbReadWrite, 1048576, 4194304, 65536, 1};
};

// Typed fixture: each TYPED_TEST below runs once for each of the three rule tables.
template <class Rule>
class RuleTableTest : public TablesTest {};
using RuleTables = ::testing::Types<EmailFrom, EmailTo, EmailSubject>;
TYPED_TEST_SUITE(RuleTableTest, RuleTables);

// Six rules, three marked for removal and three to keep, one of them with empty text. The keep and
// remove selections must split the table with no overlap and nothing left out.
TYPED_TEST(RuleTableTest, KeepAndRemoveRulesSplitTheTable) {
  const std::vector<std::pair<const char*, bool>> rules = {
      {"spam.example", true}, {"friend@home.example", false}, {"", true},
      {"offer", true},        {"news", false},                {"remove", false}};
  for (auto [text, remove] : rules) insertRule<TypeParam>(this->db, text, remove);
  // The inserts are committed before any cursor reads them.
  this->db.commit();

  // Each selection gets its own cursor, because a select repositions the cursor it is given.
  keldraCursor<TypeParam> keep(dbCursorForReading, &this->db);
  keldraCursor<TypeParam> drop(dbCursorForReading, &this->db);
  keldraCursor<TypeParam> all(dbCursorForReading, &this->db);
  auto kept = this->texts(keep, selectKeepRules(keep));
  auto removed = this->texts(drop, selectRemoveRules(drop));
  auto everything = this->texts(all, selectAllRules(all));

  EXPECT_EQ(kept, (std::multiset<std::string>{"friend@home.example", "news", "remove"}));
  EXPECT_EQ(removed, (std::multiset<std::string>{"spam.example", "", "offer"}));
  // Kept plus removed must equal the full selection, and its size must equal the six rules
  // inserted, so no rule is lost or counted twice.
  std::multiset<std::string> both = kept;
  both.insert(removed.begin(), removed.end());
  EXPECT_EQ(both, everything);
  EXPECT_EQ(everything.size(), rules.size());
  this->db.commit();
}

TYPED_TEST(RuleTableTest, TextEqualsFindsExactlyTheRule) {
  // The stored texts share prefixes and suffixes ("ab", "abc", "abcd", "xabc") and include a quote
  // and an empty text, so only an exact match passes.
  for (const char* text : {"abc", "abcd", "xabc", "ab", "o'brien", ""}) insertRule<TypeParam>(this->db, text, true);
  this->db.commit();
  for (const char* wanted : {"abc", "o'brien", "", "ab"}) {
    // A fresh cursor for each search, so no search starts from the previous one's position.
    keldraCursor<TypeParam> cursor(dbCursorForReading, &this->db);
    EXPECT_EQ(this->texts(cursor, selectRuleByText(cursor, wanted)), (std::multiset<std::string>{wanted})) << wanted;
  }
  keldraCursor<TypeParam> cursor(dbCursorForReading, &this->db);
  // "abcde" only extends a stored text, and the exact match finds nothing: the count is 0.
  EXPECT_EQ(selectRuleByText(cursor, "abcde"), 0u);
  this->db.commit();
}

TYPED_TEST(RuleTableTest, ByIdCursorEditsAndDeletesOneRule) {
  insertRule<TypeParam>(this->db, "first", true);
  const oid_t second = insertRule<TypeParam>(this->db, "second", false);
  insertRule<TypeParam>(this->db, "third", true);
  this->db.commit();
  {
    // An update cursor, opened inside its own block so it is gone before the commit.
    keldraCursor<TypeParam> cursor(dbCursorForUpdate, &this->db);
    selectRuleById(cursor, second);
    EXPECT_STREQ(cursor->text, "second");
    cursor->text = "changed";
    cursor->remove = true;
    // Writes both changed fields back to the selected record.
    cursor.update();
  }
  this->db.commit();
  {
    keldraCursor<TypeParam> cursor(dbCursorForReading, &this->db);
    ASSERT_EQ(selectRuleByText(cursor, "changed"), 1u);
    EXPECT_TRUE(cursor->remove);
    // The oid is unchanged, so the update edited the record in place instead of adding a new one.
    EXPECT_EQ(cursor.getOid(), second);
  }
  this->db.commit();
  {
    keldraCursor<TypeParam> cursor(dbCursorForUpdate, &this->db);
    selectRuleById(cursor, second);
    // Deletes the record the cursor is on, and only that one.
    cursor.remove();
  }
  this->db.commit();
  keldraCursor<TypeParam> all(dbCursorForReading, &this->db);
  // Only the two untouched rules remain after the delete.
  EXPECT_EQ(this->texts(all, selectAllRules(all)), (std::multiset<std::string>{"first", "third"}));
  this->db.commit();
}

// The search text is a bound parameter: quotes and backslashes are taken literally and
// cannot break the condition, while '%' (any run) and '_' (any one character) typed
// into it act as pattern characters.
TEST_F(TablesTest, SearchTakesQuotesLiterallyAndPatternCharactersAsPatterns) {
  // Stored subjects that contain '%', '_', quotes, a backslash and an SQL-like fragment, and pairs
  // that differ only in those characters.
  const std::vector<const char*> stored = {"50% off",   "500 off", "a_b",     "axb",       "it's",
                                           "its",       "it''s",   "c:\\mail", "c:mail",    "plain text",
                                           "100%",      "1000",    "x'; y",   "%_%"};
  for (const char* text : stored) insertRule<EmailSubject>(db, text, true);
  db.commit();

  struct Case {
    std::string search;
    std::multiset<std::string> expected;
  };
  const std::multiset<std::string> all(stored.begin(), stored.end());
  // Worked cases: "0%f" becomes "%0%f%", which matches "50% off" and "500 off". "it_s" needs
  // exactly one character between "it" and "s", so "its" and "it''s" fail. "_" and "" match every
  // stored text, since none of them is empty. "PLAIN" finds nothing, because matching is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"%", all},
      {"0%", {"50% off", "500 off", "100%", "1000"}},
      {"0%f", {"50% off", "500 off"}},
      {"_", all},
      {"a_b", {"a_b", "axb"}},
      {"it_s", {"it's"}},
      {"it%s", {"it's", "its", "it''s"}},
      {"'", {"it's", "it''s", "x'; y"}},
      {"it's", {"it's"}},
      {"''", {"it''s"}},
      {"\\", {"c:\\mail"}},
      {"c:\\m", {"c:\\mail"}},
      {"' or 'a'='a", {}},
      {"x'; y", {"x'; y"}},
      {"plain", {"plain text"}},
      {"PLAIN", {}},
      {"", all},
  };
  for (const Case& c : cases) {
    keldraCursor<EmailSubject> cursor(dbCursorForReading, &db);
    // The search text goes through selectRulesContaining, and the result is checked as a multiset,
    // so order does not matter.
    EXPECT_EQ(texts(cursor, selectRulesContaining(cursor, c.search)), c.expected) << "search: " << c.search;
  }
  db.commit();
}

// ruleSearchPattern wraps the text in '%' and doubles each backslash, leaving '%', '_' and quotes
// as they are. For example, "5%_\" becomes "%5%_\\%", and an empty text becomes "%%".
TEST_F(TablesTest, SearchPatternEscapesOnlyTheEscapeCharacter) {
  EXPECT_EQ(ruleSearchPattern(""), "%%");
  EXPECT_EQ(ruleSearchPattern("ab'c"), "%ab'c%");
  EXPECT_EQ(ruleSearchPattern("5%_\\"), "%5%_\\\\%");
}

TEST_F(TablesTest, ConfigRecordKeepsEveryField) {
  // The first-run settings are stored as one record and read back field by field.
  insertConfig(db, firstRunConfig());
  db.commit();
  keldraCursor<Config> cursor(dbCursorForReading, &db);
  ASSERT_EQ(selectConfig(cursor), 1u);
  EXPECT_STREQ(cursor->server, "");
  EXPECT_EQ(cursor->port, 110);
  EXPECT_STREQ(cursor->username, "");
  EXPECT_STREQ(cursor->password, "");
  EXPECT_TRUE(cursor->fromAdd);
  EXPECT_TRUE(cursor->toAdd);
  EXPECT_FALSE(cursor->subjectAdd);
  EXPECT_FALSE(cursor->autoRemove);
  EXPECT_FALSE(cursor->autoExecute);
  EXPECT_STREQ(cursor->emailProgram, "/usr/bin/thunderbird");
  db.commit();
}

TEST_F(TablesTest, ColumnWidthsAreSelectedByGridType) {
  // Rows of grid types 0, 1 and -1, with a negative width and a large one stored as given. Type 2
  // has no rows.
  insertColumnWidth(db, 0, 1, 180);
  insertColumnWidth(db, 1, 1, 77);
  insertColumnWidth(db, 0, 3, -5);
  insertColumnWidth(db, -1, 2, 32000);
  db.commit();
  for (int32_t type : {0, 1, -1, 2}) {
    keldraCursor<ColumnWidth> cursor(dbCursorForReading, &db);
    const uint32_t count = selectColumnWidths(cursor, type);
    // Expected counts: 2 for type 0, none for type 2, and 1 for types 1 and -1.
    EXPECT_EQ(count, type == 0 ? 2u : type == 2 ? 0u : 1u) << type;
    for (uint32_t i = 0; i < count; i++) {
      EXPECT_EQ(cursor->type, type);
      // Moves to the next selected row. Every row the selection returns must have the requested
      // type.
      cursor.next();
    }
  }
  db.commit();
}

// The declarations are the stored schema: field names, types and order, no index.
TEST(TableDeclarations, FieldsInDeclaredOrderWithoutIndexes) {
  using dbField::tpBool, dbField::tpInt1, dbField::tpInt2, dbField::tpString;
  // The expected schema for each table: field name and type in declaration order.
  const std::vector<std::pair<dbTableDescriptor*, std::vector<std::pair<std::string, int>>>> tables = {
      {&EmailFrom_descriptor, {{"text", tpString}, {"remove", tpBool}}},
      {&EmailTo_descriptor, {{"text", tpString}, {"remove", tpBool}}},
      {&EmailSubject_descriptor, {{"text", tpString}, {"remove", tpBool}}},
      {&Config_descriptor,
       {{"server", tpString}, {"port", tpInt2}, {"username", tpString}, {"password", tpString},
        {"fromAdd", tpBool}, {"toAdd", tpBool}, {"subjectAdd", tpBool}, {"autoRemove", tpBool},
        {"autoExecute", tpBool}, {"emailProgram", tpString}, {"security", tpString}}},
      {&TrustedCertificate_descriptor,
       {{"server", tpString}, {"port", dbField::tpInt4}, {"fingerprint", tpString}, {"acceptExpired", tpBool}}},
      {&RemovedMailSettings_descriptor, {{"removedDays", dbField::tpInt4}, {"removedMaxMB", dbField::tpInt4}}},
      {&ColumnWidth_descriptor, {{"type", tpInt1}, {"col", tpInt1}, {"width", tpInt2}}},
  };
  for (const auto& [table, expected] : tables) {
    std::vector<std::pair<std::string, int>> declared;
    // The columns form a ring: the loop follows next until it is back at the first field.
    const dbFieldDescriptor* field = table->columns;
    ASSERT_NE(field, nullptr) << table->name;
    do {
      declared.emplace_back(field->name, field->type);
      // An indexType of 0 means the field has no index.
      EXPECT_EQ(field->indexType, 0) << table->name << "." << field->name;
      field = field->next;
    } while (field != table->columns);
    EXPECT_EQ(declared, expected) << table->name;
  }
}

}  // namespace

// A database written before the security field existed opens with the field added: its
// settings are kept, and the security reads as none, so old set-ups behave as before.
TEST(TableDeclarations, ASettingsRecordWithoutSecurityIsUpgraded) {
  testsupport::TempDir dir;
  const std::string file = dir.file("legacy.kld");
  // An outside program writes the old-format database. A return value of 0 is needed before the
  // test goes on.
  ASSERT_EQ(std::system((std::string(LEGACY_CONFIG_WRITER) + " " + file).c_str()), 0);
  keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  db.setColumnRemovalAllowed(true);
  ASSERT_TRUE(db.open("legacy", file.c_str()));
  // readSettings gives an empty optional when there is no record, so the has_value check comes
  // first.
  const std::optional<Settings> settings = readSettings(db);
  db.commit();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->server, "pop.example.org");
  EXPECT_EQ(settings->port, 40000);
  EXPECT_EQ(settings->password, "old secret");
  EXPECT_FALSE(settings->fromAdd);
  EXPECT_TRUE(settings->subjectAdd);
  EXPECT_EQ(settings->emailProgram, "/usr/bin/mailer");
  EXPECT_EQ(settings->security, "None");
  // A certificate trusted before trust kept its validity apart: still trusted, but no
  // longer out of its validity.
  const CertificateTrust trust = trustedCertificate(db, "pop.example.org", 995);
  db.commit();
  EXPECT_EQ(trust.fingerprint, "aabbcc");
  EXPECT_FALSE(trust.acceptExpired);
  db.close();
}

TEST(TrustedCertificates, OneFingerprintPerServerAndPort) {
  testsupport::TempDir dir;
  keldraDatabase db(dbReadWrite, 1048576, 4194304, 65536, 1);
  ASSERT_TRUE(db.open(testsupport::uniqueName("trust").c_str(), dir.file("t.kld").c_str()));
  // An unknown server and port gives an empty fingerprint rather than failing.
  EXPECT_EQ(trustedCertificate(db, "pop.example.org", 995).fingerprint, "");
  trustFingerprint(db, "pop.example.org", 995, "aa");
  // The fifth argument sets acceptExpired for this server and port only.
  trustFingerprint(db, "pop.example.org", 110, "bb", true);
  trustFingerprint(db, "pop.example.org", 995, "cc");  // replaces
  db.commit();
  EXPECT_EQ(trustedCertificate(db, "pop.example.org", 995).fingerprint, "cc");
  EXPECT_FALSE(trustedCertificate(db, "pop.example.org", 995).acceptExpired);
  EXPECT_EQ(trustedCertificate(db, "pop.example.org", 110).fingerprint, "bb");
  EXPECT_TRUE(trustedCertificate(db, "pop.example.org", 110).acceptExpired);
  EXPECT_EQ(trustedCertificate(db, "other.example.org", 995).fingerprint, "");
  {
    keldraCursor<TrustedCertificate> all(dbCursorForReading, &db);
    // Only two records exist: trusting port 995 a second time replaced its record instead of
    // adding one.
    EXPECT_EQ(all.select(), 2u);
  }
  db.commit();
  db.close();
}
