// The SQL shell end to end on a temporary directory.
#include "tools/pdxsql/pdxsql.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "sys/text.h"

namespace {

namespace fs = std::filesystem;

class PdxsqlTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velda_pdxsql_" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(std::vector<std::string> statements, const std::string& input = "",
          bool interactive = false, std::vector<std::string> options = {}) {
    std::vector<std::u16string> args;
    for (const auto& o : options) args.push_back(sys::ToUtf16(o));
    args.push_back(sys::ToUtf16(dir_.string()));
    for (const auto& s : statements) args.push_back(sys::ToUtf16(s));
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return RunPdxsql(args, in, out_, err_, interactive);
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(PdxsqlTest, RunsStatementsAndPrintsRowsAsATable) {
  ASSERT_EQ(Run({"CREATE TABLE \"Landcodes.DB\" (LANDCODE CHAR(3), LANDNAAM CHAR(40), Sinds DATE, "
                 "PRIMARY KEY (LANDCODE))",
                 "INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM, Sinds) VALUES (\"NL\", "
                 "\"Nederland\", \"2013-12-31\")",
                 "INSERT INTO \"Landcodes.DB\" (LANDCODE, LANDNAAM) VALUES (\"CUW\", \"Curaçao\")",
                 "SELECT * FROM \"Landcodes.DB\""}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(),
            "LANDCODE | LANDNAAM  | Sinds\n"
            "---------+-----------+-----------\n"
            "CUW      | Curaçao   | \n"
            "NL       | Nederland | 2013-12-31\n"
            "(2 rows)\n");
  EXPECT_EQ(err_.str(), "");

  ASSERT_EQ(Run({"select * from \"landcodes.db\" where LANDCODE = \"NL\""}), 0);
  EXPECT_NE(out_.str().find("(1 row)"), std::string::npos) << out_.str();
}

// Names with spaces, symbols and letters beyond ASCII: quoted, qualified where a value could
// stand, stored in the table's code page and shown as UTF-8.
TEST_F(PdxsqlTest, QuotedFieldNames) {
  ASSERT_EQ(Run({"CREATE TABLE \"Winkel.DB\" (\"Store #\" SMALLINT, \"Währung\" CHAR(3))",
                 "INSERT INTO \"Winkel.DB\" (\"Store #\", \"Währung\") VALUES (7, \"EUR\")",
                 "INSERT INTO \"Winkel.DB\" (\"Store #\", \"Währung\") VALUES (8, \"CHF\")",
                 "SELECT * FROM \"Winkel.DB\" W WHERE W.\"Store #\" = 7"}),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(),
            "Store # | Währung\n"
            "--------+--------\n"
            "7       | EUR\n"
            "(1 row)\n");
  {
    // Closed before the next statement: Windows keeps an open table file from being locked.
    std::ifstream in(dir_ / "Winkel.DB", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("W\xe4hrung"), std::string::npos) << "stored in code page 1252";
  }

  ASSERT_EQ(Run({"DELETE FROM \"Winkel.DB\" WHERE \"Winkel\".\"Store #\" = 8",
                 "SELECT * FROM \"Winkel.DB\" WHERE Winkel.'Währung' = \"EUR\""}),
            0)
      << err_.str();
  EXPECT_NE(out_.str().find("(1 row)"), std::string::npos) << out_.str();

  // Alone in a condition a quoted name would be a value; another table's name is no qualifier.
  EXPECT_NE(Run({"SELECT * FROM \"Winkel.DB\" WHERE \"Store #\" = 7"}), 0);
  EXPECT_NE(err_.str().find("T.\"name\""), std::string::npos) << err_.str();
  EXPECT_NE(Run({"SELECT * FROM \"Winkel.DB\" WHERE Kassa.\"Store #\" = 7"}), 0);
  EXPECT_NE(err_.str().find("Kassa"), std::string::npos) << err_.str();
}

TEST_F(PdxsqlTest, ReadsStatementsFromInputAndStopsAtTheFirstFailure) {
  const std::string input =
      "-- a comment\n"
      "CREATE TABLE \"T.DB\" (A CHAR(3))\n"
      "\n"
      "INSERT INTO \"T.DB\" (A) VALUES (\"x\")\r\n"
      "INSERT INTO \"T.DB\" (B) VALUES (\"y\")\n"
      "INSERT INTO \"T.DB\" (A) VALUES (\"z\")\n";
  EXPECT_EQ(Run({}, input), 1);
  EXPECT_NE(err_.str().find("input line 5: SQL error at line 1, column 21: table \"T.DB\" has no "
                            "field B"),
            std::string::npos)
      << err_.str();
  ASSERT_EQ(Run({"SELECT * FROM \"T.DB\""}), 0);
  EXPECT_EQ(out_.str(), "A\n-\nx\n(1 row)\n");
}

// A result too large to hold is printed as it is read, in columns as wide as the field types.
TEST_F(PdxsqlTest, PrintsALargeResultInOnePassWithColumnsOfTheTypesWidth) {
  pdx::TableSpec spec;
  spec.fields = {{"Nr", pdx::FieldType::kLong, 4}, {"Naam", pdx::FieldType::kAlpha, 12}};
  spec.key_field_count = 1;
  const int n = 10'001;
  pdx::TableCreator creator(pdx::Env::Default(), (dir_ / "Groot.DB").string(), spec, n);
  for (int i = 0; i < n; ++i) creator.Add({std::int32_t{i}, std::u16string(u"x")});
  creator.Finish();

  ASSERT_EQ(Run({"SELECT * FROM \"Groot.DB\""}), 0) << err_.str();
  const std::string out = out_.str();
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
            "Nr          | Naam\n"
            "------------+-------------\n");
  EXPECT_NE(out.find("\n10000       | x\n(10001 rows)\n"), std::string::npos)
      << out.substr(out.size() - 100);
}

TEST_F(PdxsqlTest, RefusesUnsupportedStatementsAndForeignPaths) {
  EXPECT_EQ(Run({"UPDATE \"T.DB\" SET A = \"1\""}), 1);
  EXPECT_NE(err_.str().find("not supported"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({"SELECT * FROM \"../T.DB\""}), 1);
  EXPECT_NE(err_.str().find("path separator"), std::string::npos) << err_.str();
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(RunPdxsql({}, in, out, err), 2);
  EXPECT_EQ(RunPdxsql({u"/no/such/directory/or/alias"}, in, out, err), 2);
}

TEST_F(PdxsqlTest, HelpPrintsTheUsageAndSucceeds) {
  for (const char16_t* option : {u"--help", u"-h"}) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(RunPdxsql({option}, in, out, err), 0);
    EXPECT_EQ(out.str().rfind("usage: pdxsql [--csv] DIR-OR-ALIAS", 0), 0u) << out.str();
    EXPECT_EQ(err.str(), "");
  }
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(RunPdxsql({u"--bogus", u"x"}, in, out, err), 2);
  EXPECT_NE(err.str().find("unknown option --bogus"), std::string::npos) << err.str();
}

// The shell's own commands, from input and as arguments alike.
TEST_F(PdxsqlTest, TablesSchemaAndHelpCommands) {
  ASSERT_EQ(Run({"CREATE TABLE \"Land.DB\" (Code CHAR(3), \"Naam, lang\" CHAR(40), Sinds DATE, "
                 "PRIMARY KEY (Code))",
                 "CREATE TABLE \"Adres.DB\" (Nr INTEGER)"}),
            0)
      << err_.str();
  pdx::Table::Open(pdx::Env::Default(), (dir_ / "Land.DB").string(), pdx::OpenMode::kExclusive)
      ->CreateSecondaryIndex({"Op_naam", {"Naam, lang"}, false, false, false});
  ASSERT_EQ(Run({}, ".tables\n.schema land\n.help\n"), 0) << err_.str();
  EXPECT_EQ(out_.str().substr(0, out_.str().find(".tables ")),
            "Adres.DB\n"
            "Land.DB\n"
            "CREATE TABLE \"Land\" (\n"
            "  \"Code\" VARCHAR(3),\n"
            "  \"Naam, lang\" VARCHAR(40),\n"
            "  \"Sinds\" DATE,\n"
            "  PRIMARY KEY (\"Code\")\n"
            ");\n"
            "CREATE INDEX \"Land_Op_naam\" ON \"Land\" (\"Naam, lang\");\n");
  EXPECT_NE(out_.str().find(".schema [TABLE]"), std::string::npos) << out_.str();

  ASSERT_EQ(Run({".schema"}), 0) << err_.str();
  EXPECT_NE(
      out_.str().find("CREATE TABLE \"Adres\" (\n  \"Nr\" INTEGER\n);\nCREATE TABLE \"Land\""),
      std::string::npos)
      << out_.str();

  EXPECT_EQ(Run({}, ".schema Nergens\n"), 1);
  EXPECT_NE(err_.str().find("input line 1: no table Nergens"), std::string::npos) << err_.str();
  EXPECT_EQ(Run({}, ".tabels\n"), 1);
  EXPECT_NE(err_.str().find("unknown command .tabels"), std::string::npos) << err_.str();
}

// At a terminal: a prompt, and an error does not end the session; from a pipe the same input
// stops at its first error.
TEST_F(PdxsqlTest, AtATerminalTheShellGoesOnAfterAnError) {
  ASSERT_EQ(Run({"CREATE TABLE \"T.DB\" (A CHAR(3))", "INSERT INTO \"T.DB\" (A) VALUES (\"x\")"}),
            0);
  const std::string input =
      "SELECT * FROM \"Geen.DB\"\n"
      "SELEC oops\n"
      "SELECT * FROM \"T.DB\"\n"
      ".quit\n"
      "SELECT * FROM \"T.DB\"\n";
  EXPECT_EQ(Run({}, input, true), 0);
  EXPECT_EQ(out_.str().find("pdxsql> "), out_.str().find('\n') + 1) << out_.str();
  EXPECT_NE(out_.str().find("pdxsql> pdxsql> pdxsql> A\n-\nx\n(1 row)\npdxsql> \n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(err_.str().find("Geen.DB"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("SELEC"), std::string::npos) << err_.str();

  EXPECT_EQ(Run({}, input, false), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str().rfind("pdxsql: input line 1: ", 0), 0u) << err_.str();
}

TEST_F(PdxsqlTest, CsvOutput) {
  ASSERT_EQ(Run({"CREATE TABLE \"T.DB\" (Nr SMALLINT, \"Naam, kort\" CHAR(20), Bedrag MONEY)",
                 "INSERT INTO \"T.DB\" (Nr, \"Naam, kort\", Bedrag) VALUES (1, 'zei \"ja\", "
                 "toen', 12.5)",
                 "INSERT INTO \"T.DB\" (Nr) VALUES (2)"}),
            0)
      << err_.str();
  ASSERT_EQ(Run({"SELECT * FROM \"T.DB\""}, "", false, {"--csv"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Nr,\"Naam, kort\",Bedrag\r\n"
            "1,\"zei \"\"ja\"\", toen\",12.5\r\n"
            "2,,\r\n");
}

}  // namespace
