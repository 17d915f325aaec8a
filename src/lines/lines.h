// Lines and numbers: one fixed-width line per listed message.
#pragma once

#include <geometry_msgs/TwistStamped.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include "recording/recording.h"

#include <cstdint>
#include <string>

// Each writes its message's line after the four columns ("%20ld  %25.10lf
// %-20s  %-20s": position, header stamp, topic, type name).
void putImuLine(int64_t count, const Connection &connection, const sensor_msgs::Imu &imu);
void putCloudLine(int64_t count, const Connection &connection,
                  const sensor_msgs::PointCloud2 &cloud);
void putFixLine(int64_t count, const Connection &connection, const sensor_msgs::NavSatFix &fix);
void putTimeLine(int64_t count, const Connection &connection,
                 const sensor_msgs::TimeReference &ref);
void putVelocityLine(int64_t count, const Connection &connection,
                     const geometry_msgs::TwistStamped &vel);
