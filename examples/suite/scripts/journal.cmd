@echo off
rem Sample custom script, the Windows form of journal.sh: records where in the run it was
rem started and what the engine told it.
>> "%ProgramData%\tolvar-suite-scripts.journal" echo %1 action=%STRATOCK_ACTION% version=%STRATOCK_GLOBAL_VERSION% package=%STRATOCK_PACKAGE_DIR% size=%STRATOCK_ESTIMATED_SIZE% extra=%SUITE_SCRIPT%
