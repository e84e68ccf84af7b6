// A daemon header below the src/include root.
#pragma once
