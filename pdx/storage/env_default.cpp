/*
 * Chooses the process's Env anew at each Default call; references fetched before SetDefault keep
 * the earlier one.
 */
#include "pdx/storage/env.h"

namespace pdx {
namespace {

Env* replacement = nullptr;

}  // namespace

Env& Env::Default() {
  return replacement != nullptr ? *replacement : Platform();
}

void Env::SetDefault(Env* env) {
  replacement = env;
}

}  // namespace pdx
