// A downstream program: links the installed library and converts a value
// through it, which needs the host library and USD's value types.
#include "Tamrel/InternedString.h"
#include "TamrelUSD/Pxr.h"

#include <iostream>

int main()
{
    const Tamrel::InternedString name( "consumer" );
    const PXR_NS::TfToken token( name.string() );
    if( token.GetString() != "consumer" )
    {
        std::cerr << "token mismatch\n";
        return 1;
    }
    std::cout << "consumer ok\n";
    return 0;
}
