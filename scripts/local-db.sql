-- The database and user of the project's local servers (scripts/servers.sh, scripts/galera.sh).
CREATE DATABASE IF NOT EXISTS notify CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER IF NOT EXISTS 'notify'@'127.0.0.1' IDENTIFIED BY 'notify';
CREATE USER IF NOT EXISTS 'notify'@'localhost' IDENTIFIED BY 'notify';
GRANT ALL PRIVILEGES ON *.* TO 'notify'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'notify'@'localhost';
FLUSH PRIVILEGES;
