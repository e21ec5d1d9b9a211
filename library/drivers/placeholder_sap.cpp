// Stands in for the sap driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(sap, &tav_class_vorn, "sap\0SAP", "SAP file driver")
