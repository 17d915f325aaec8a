// Decoding ROS 2 messages from CDR (XCDR1, little or big endian, as ROS 2's
// middleware writes them) into the ROS 1 messages of the same structure,
// which the lines take: every length is checked against the data first.
#pragma once

#include "lines/lines.h"

#include <string_view>

// Each throws the reason where the data is not a whole message of its type
// in an encapsulation that tarnwick reads (type: the stored name, for it).
void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::Imu &message);
void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::PointCloud2 &message);
void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::NavSatFix &message);
void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::TimeReference &message);
void decodeCdr(std::string_view data, const std::string &type,
               geometry_msgs::TwistStamped &message);
