#ifndef TAMRELUSD_USDERRORS_H
#define TAMRELUSD_USDERRORS_H

// USD's errors that reading turns into warnings: where USD computes a value
// after posting an error (an op it cannot apply taken for the identity, a
// bound it cannot compute), the read keeps USD's answer and quotes USD's
// reason, so that one bad value fails no read of the rest of the file. Not
// installed: the readers' shared detail.

#include <pxr/base/tf/error.h>
#include <pxr/base/tf/errorMark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace TamrelUSD
{

namespace UsdErrors
{

/// USD's words for the errors posted since `errors` was set, each once, in
/// the order posted; the errors are cleared.
inline std::string takeReasons( PXR_NS::TfErrorMark &errors )
{
    std::vector<std::string> seen;
    std::string reasons;
    for( const PXR_NS::TfError &error : errors )
    {
        const std::string &reason = error.GetCommentary();
        if( std::find( seen.begin(), seen.end(), reason ) == seen.end() )
        {
            reasons += ( reasons.empty() ? "" : "; " ) + reason;
            seen.push_back( reason );
        }
    }
    errors.Clear();
    return reasons;
}

} // namespace UsdErrors

} // namespace TamrelUSD

#endif // TAMRELUSD_USDERRORS_H
