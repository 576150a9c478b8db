#include "sys/registry.h"

#include <gtest/gtest.h>

#include <map>

namespace sys {
namespace {

// A store whose keys grant chosen rights and whose values can vanish between the size query and
// the data query, as they can in a live registry.
class FakeStore : public RegistryStore {
 public:
  struct Key {
    std::uint32_t granted = reg::kAllAccess;
    std::map<std::u16string, RegistryValueData> values;
    bool data_vanishes = false;
  };

  std::unique_ptr<RegistryKey> OpenKey(RootKey root, std::u16string_view path,
                                       std::uint32_t access) override {
    attempts.push_back({root, std::u16string(path), access});
    const auto found = keys.find(std::u16string(path));
    if (found == keys.end()) return nullptr;
    if ((access & ~reg::kViewBits & ~found->second.granted) != 0) return nullptr;
    return std::make_unique<OpenedKey>(found->second);
  }

  struct Attempt {
    RootKey root;
    std::u16string path;
    std::uint32_t access;
  };
  std::map<std::u16string, Key> keys;
  std::vector<Attempt> attempts;

 private:
  class OpenedKey : public RegistryKey {
   public:
    explicit OpenedKey(const Key& key) : key_(key) {}
    std::optional<RegistryValueInfo> QueryValueInfo(std::u16string_view name) override {
      const auto found = key_.values.find(std::u16string(name));
      if (found == key_.values.end()) return std::nullopt;
      return RegistryValueInfo{found->second.type,
                               static_cast<std::uint32_t>(found->second.bytes.size())};
    }
    std::optional<RegistryValueData> QueryValue(std::u16string_view name,
                                                std::uint32_t capacity) override {
      const auto found = key_.values.find(std::u16string(name));
      if (key_.data_vanishes || found == key_.values.end() || found->second.bytes.size() > capacity)
        return std::nullopt;
      return found->second;
    }
    std::vector<std::u16string> ValueNames() override {
      std::vector<std::u16string> names;
      for (const auto& [name, value] : key_.values) names.push_back(name);
      return names;
    }

   private:
    const Key& key_;
  };
};

constexpr std::uint32_t kReadWithoutNotify =
    reg::kStandardRightsRead | reg::kQueryValue | reg::kEnumerateSubKeys;

TEST(TRegistryTest, StartsAtCurrentUserWithAllAccessAndNothingOpen) {
  FakeStore store;
  TRegistry registry(store);
  EXPECT_EQ(registry.GetRootKey(), RootKey::CurrentUser);
  EXPECT_EQ(registry.Access(), reg::kAllAccess);
  EXPECT_FALSE(registry.HasOpenKey());
  EXPECT_FALSE(registry.ValueExists(u"x"));
  EXPECT_EQ(registry.ReadString(u"x"), u"");
}

TEST(TRegistryTest, TriesTheThreeMasksInOrderWithoutViewBits) {
  struct Row {
    std::uint32_t granted;
    std::size_t attempts;  // how many masks were tried
    bool opens;
  };
  const Row rows[] = {
      {reg::kRead, 1, true},
      {kReadWithoutNotify, 2, true},
      {reg::kQueryValue, 3, true},
      {reg::kEnumerateSubKeys, 3, false},
  };
  const std::uint32_t masks[] = {reg::kRead, kReadWithoutNotify, reg::kQueryValue};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.granted);
    FakeStore store;
    store.keys[u"Software\\Velda"].granted = row.granted;
    TRegistry registry(store);
    registry.SetRootKey(RootKey::LocalMachine);
    EXPECT_EQ(registry.OpenKeyReadOnly(u"\\Software\\Velda"), row.opens);
    ASSERT_EQ(store.attempts.size(), row.attempts);
    for (std::size_t i = 0; i < row.attempts; ++i) {
      EXPECT_EQ(store.attempts[i].access, masks[i]);
      EXPECT_EQ(store.attempts[i].root, RootKey::LocalMachine);
    }
    EXPECT_EQ(registry.HasOpenKey(), row.opens);
    EXPECT_EQ(registry.Access(), row.opens ? masks[row.attempts - 1] : reg::kAllAccess);
  }
}

TEST(TRegistryTest, KeepsTheViewBitsOfItsAccessMask) {
  FakeStore store;
  store.keys[u"Software"];
  TRegistry registry(store);
  registry.SetAccess(reg::kAllAccess | reg::kWow64_32Key);
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"Software"));
  EXPECT_EQ(store.attempts.at(0).access, reg::kRead | reg::kWow64_32Key);
  EXPECT_EQ(registry.Access(), reg::kRead | reg::kWow64_32Key);
}

TEST(TRegistryTest, RelativePathsStartAtTheOpenKey) {
  FakeStore store;
  store.keys[u"Software"];
  store.keys[u"Software\\Velda"];
  store.keys[u"Velda"];
  TRegistry registry(store);
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"Software"));  // nothing open: from the root
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"Velda"));
  EXPECT_EQ(registry.CurrentPath(), u"Software\\Velda");
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"\\Velda"));
  EXPECT_EQ(registry.CurrentPath(), u"Velda");
  // A failed open leaves the open key as it was.
  EXPECT_FALSE(registry.OpenKeyReadOnly(u"\\Missing"));
  EXPECT_EQ(registry.CurrentPath(), u"Velda");
}

TEST(TRegistryTest, DataThatCannotBeReadAfterItsSizeWasQueried) {
  FakeStore store;
  FakeStore::Key& key = store.keys[u"K"];
  key.values[u"Database"] = {reg::kSz, {'C', 0, 0, 0}};
  key.data_vanishes = true;
  TRegistry registry(store);
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"K"));
  ASSERT_TRUE(registry.ValueExists(u"Database"));
  try {
    registry.ReadString(u"Database");
    FAIL() << "no error";
  } catch (const ERegistryException& error) {
    EXPECT_STREQ(error.what(), "Failed to get data for 'Database'");
  }
}

TEST(TRegistryTest, SettingTheRootClosesTheOpenKey) {
  FakeStore store;
  store.keys[u"K"];
  TRegistry registry(store);
  ASSERT_TRUE(registry.OpenKeyReadOnly(u"K"));
  registry.SetRootKey(RootKey::LocalMachine);
  EXPECT_FALSE(registry.HasOpenKey());
  EXPECT_EQ(registry.CurrentPath(), u"");
}

}  // namespace
}  // namespace sys
