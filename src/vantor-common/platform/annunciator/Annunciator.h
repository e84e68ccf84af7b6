// The output side of the status annunciator: shows the manager's active
// status. Every operation runs with the manager's mutex held, except
// deInitialize() and destruction; an annunciator never takes that mutex.
#pragma once

#include <string>

class AnManager;

class Annunciator {
 public:
  virtual ~Annunciator() = default;
  virtual void initialize(AnManager* manager) = 0;
  virtual void deInitialize() = 0;
  // One tick of the manager's work loop.
  virtual void periodic() = 0;
  // Chooses the status to show from the manager's flags.
  virtual void update() = 0;
  virtual void setFastBlink(const std::string& text, short count) = 0;
  virtual std::string textStatus() const = 0;
};
