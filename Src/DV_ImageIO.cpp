// DV_ImageIO: the parallel VTK ImageData writer and reader (see DV_ImageIO.h).
#include "DV_ImageIO.h"

namespace Dorvak {

void VTIFieldData::SetDouble(const std::string&, double) { throw DV_Exception("VTIFieldData: not implemented yet"); }
void VTIFieldData::SetInt(const std::string&, std::int64_t) { throw DV_Exception("VTIFieldData: not implemented yet"); }
bool VTIFieldData::HasDouble(const std::string&) const { return false; }
bool VTIFieldData::HasInt(const std::string&) const { return false; }
double VTIFieldData::Double(const std::string&) const { throw DV_Exception("VTIFieldData: not implemented yet"); }
std::int64_t VTIFieldData::Int(const std::string&) const { throw DV_Exception("VTIFieldData: not implemented yet"); }
void VTIFieldData::Clear() {}

void WriteVTI(const std::string&, const std::vector<VTIArrayRef>&, const VTIFieldData&) {
  throw DV_Exception("WriteVTI: not implemented yet");
}
void ReadVTI(const std::string&, const std::vector<VTIArrayRef>&, VTIFieldData*) {
  throw DV_Exception("ReadVTI: not implemented yet");
}

}  // namespace Dorvak
