// The main of every GoogleTest program of the project: runs the tests, then
// ends the process through TamrelTest::endProgram (ProgramExit.h), which
// keeps USD's exit-time race from failing a test run that passed.

#include "ProgramExit.h"

#include <gmock/gmock.h>

int main( int argc, char **argv )
{
    testing::InitGoogleMock( &argc, argv );
    TamrelTest::endProgram( RUN_ALL_TESTS() );
}
