#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "pdx/format/types.h"

namespace sample {

// Reproducible on every platform: the raw output of mt19937 is fixed by the standard, the
// standard distributions are not.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  // 0 <= n < bound
  int Below(int bound) { return static_cast<int>(engine_() % static_cast<std::uint32_t>(bound)); }
  int Between(int low, int high) { return low + Below(high - low + 1); }
  bool Chance(int percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(std::span<const T> items) {
    return items[static_cast<std::size_t>(Below(static_cast<int>(items.size())))];
  }

 private:
  std::mt19937 engine_;
};

pdx::Date MakeDate(int year, int month, int day);
pdx::Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second);

struct Address {
  std::u16string street;
  int house_number = 0;
  std::u16string addition;  // "A", "bis", "2-hoog" or empty
  std::u16string postcode;  // "1234 AB"
  std::u16string town;
};

struct Person {
  std::u16string first_name;
  std::u16string initials;  // "J.P."
  std::u16string prefix;    // "van der", empty for most
  std::u16string surname;
  char16_t gender = u'M';
  pdx::Date birth_date;
  std::u16string bsn;           // nine digits passing the eleven test
  std::u16string bank_account;  // nine digits passing the eleven test
};

// A set of nine-digit numbers in 4 bytes each (open addressing), where a set of strings took
// some hundred: a database of 100,000 taxpayers hands out about 260,000 of them.
class UsedNumbers {
 public:
  // False when `n` (never 0) was in already.
  bool Insert(std::uint32_t n);

 private:
  std::vector<std::uint32_t> slots_;  // 0 = free
  std::size_t size_ = 0;
};

// Plausible Dutch people and addresses. Every citizen service number handed out is unique.
class PersonGenerator {
 public:
  explicit PersonGenerator(Random& random) : random_(random) {}

  Person MakePerson(int birth_year_from, int birth_year_to);
  // Someone of the other gender, around the same age, often with the same surname.
  Person MakePartner(const Person& person);
  // A child of `parent` born between the two years.
  Person MakeChild(const Person& parent, int birth_year_from, int birth_year_to);
  Address MakeAddress();
  // The numbers handed out so far, to go back to them (so that the same draws give the same
  // people again).
  const UsedNumbers& Used() const { return bsns_; }
  void Restore(const UsedNumbers& used) { bsns_ = used; }
  std::u16string MakePhoneNumber();
  std::u16string MakeEmail(const Person& person);
  std::u16string MakeCompanyName(const Person& person);

 private:
  std::u16string MakeBsn();
  std::u16string MakeBankAccount();
  std::u16string MakeFirstName(char16_t gender);
  pdx::Date MakeBirthDate(int year_from, int year_to);

  Random& random_;
  UsedNumbers bsns_;
};

}  // namespace sample
