/*
 * Defines the run-time type of the abstract data base class.
 */
#include "Tamrel/Data.h"

namespace Tamrel
{

TAMREL_DEFINE_ABSTRACT_OBJECT( Data, DataTypeId )

} // namespace Tamrel
