#pragma once

// Start-up, message loop and shut-down of the program. Returns the exit status: 0 only when the
// update run reached its end; 1 when a check failed, an error ended the run, or the window was
// closed before the run began.
int RunProgram();
