#ifndef TAMREL_DATA_H
#define TAMREL_DATA_H

#include "Tamrel/Object.h"

namespace Tamrel
{

TAMREL_DECLARE_PTR( Data )

/// Base of the value classes: typed data of every element type and
/// `CompoundData`. Abstract: `Object::create( DataTypeId )` gives null.
class Data : public Object
{
  public:
    TAMREL_DECLARE_RUNTIMETYPED( Data, Object )

    Ptr copy() const { return boost::static_pointer_cast<Data>( Object::copy() ); }
    using Object::hash;

  protected:
    Data() = default;
    ~Data() override = default;
};

} // namespace Tamrel

#endif // TAMREL_DATA_H
