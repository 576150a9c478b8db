// Arguments arrive as UTF-8.
#include "tools/make_sample_db/make_sample_db.h"

int main(int argc, char** argv) {
  return MakeSampleDbMain(argc, argv);
}
