// A base-library folder that the folder order does not name.
#pragma once
