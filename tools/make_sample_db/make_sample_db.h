#pragma once

// make_sample_db with its arguments in UTF-8 (argv[0] the program); returns the exit status.
int MakeSampleDbMain(int argc, char** argv);
