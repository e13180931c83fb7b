-- Tables of a QUZ database (MariaDB or MySQL), at schema version 46.
--
-- quzd creates no table itself: run this script once into an empty
-- database, as the user quzd will log in as, e.g.
--   mariadb -h 127.0.0.1 -u quz -p quz < sql/quz.sql
-- then point DBPROFILE at a DB section naming that database (README.md,
-- "Using a database"). Every table is created only when it is missing, so
-- the script may run again over a database it made; it never alters an
-- existing table (that is `quzd --upgradedb`'s work).
--
-- With TABLE_PREFIX set in server.cfg, every table name needs the same
-- prefix; for TABLE_PREFIX=gw_, for example, run
--   sed -E 's/^(CREATE TABLE IF NOT EXISTS|INSERT IGNORE INTO) `/&gw_/' sql/quz.sql
-- into the database instead.
--
-- Text columns take the database's default character set. Times are
-- DATETIME in the server's local time, as quzd writes them.

-- Key/value pairs of the server: the schema version ('quzschema') and the
-- last good configuration directory of each node ('dbconfig_lastok...').
CREATE TABLE IF NOT EXISTS `quzsystem` (
  `keyname` VARCHAR(64) NOT NULL,
  `value` VARCHAR(255),
  UNIQUE INDEX `idx_quzsystem_keyname` (`keyname`)
);
-- The version the tables below have; quzd refuses to start on a database
-- without this row (and on one whose version it does not know).
INSERT IGNORE INTO `quzsystem` (`keyname`, `value`) VALUES ('quzschema', '46');

-- Users of connectors whose users are kept in the database (USERDB), one
-- row each. The password is checked against crypt_password when it is set
-- (a crypt(3) hash: openssl passwd -6), else against md5password (an
-- unsalted MD5 hex digest), else against password (clear text). Prefer
-- crypt_password: the other two can be read or cracked by anyone who can
-- read the table. usergroup is GUEST, USER, ADMIN or INTERNAL.
CREATE TABLE IF NOT EXISTS `quzuser` (
  `userid` INTEGER NOT NULL AUTO_INCREMENT,
  `parent_id` INTEGER(11),
  `username` VARCHAR(64) NOT NULL,
  `password` VARCHAR(20),
  `md5password` CHAR(32),
  `crypt_password` VARCHAR(255),
  `usergroup` VARCHAR(20) DEFAULT 'USER',
  `creditssend` INTEGER DEFAULT 0,
  `creditssenddec` INTEGER DEFAULT 0,
  `creditslookup` INTEGER DEFAULT 0,
  `allowpostpaid` INTEGER DEFAULT 0,
  `charges` VARCHAR(255),
  `charge_balance` NUMERIC(13,4),
  `charge_balance_postpaid_limit` DECIMAL(13,4),
  `route` VARCHAR(80),
  `routedlr` VARCHAR(80),
  `routesat` VARCHAR(80),
  `routing` VARCHAR(255),
  `clientconfig` VARCHAR(255),
  `satpoolcreate` VARCHAR(80),
  `forcesourceaddr` VARCHAR(64),
  `valid_sources` VARCHAR(255),
  `mode` VARCHAR(64),
  `cert_fingerprint` VARCHAR(40),
  `min_vp` INTEGER,
  `max_vp` INTEGER,
  `dlr_delay` DECIMAL(4,3),
  `throughput` INTEGER,
  `maxsessions` INTEGER,
  `idletimeout` INTEGER,
  `failedlogins` INTEGER DEFAULT 0,
  `lockeduntil` DATETIME,
  `lastlogin` DATETIME,
  `lastfailedlogin` DATETIME,
  `lastipstr` VARCHAR(80),
  `expires_at` DATETIME,
  `created` DATETIME,
  `company` VARCHAR(64),
  `phone` VARCHAR(80),
  `extra1` VARCHAR(255),
  `extra2` VARCHAR(255),
  `extra3` VARCHAR(255),
  `extra4` VARCHAR(255),
  `extra5` VARCHAR(255),
  `extra6` VARCHAR(255),
  `extra7` VARCHAR(255),
  `extra8` VARCHAR(255),
  `extra9` VARCHAR(255),
  PRIMARY KEY (`userid`),
  UNIQUE INDEX `idx_quzuser_username` (`username`)
);

-- Addresses a database user may connect from, per connector ('*' for
-- every connector): ipstr (an address or host text), or ipaddress (the
-- address as a number) with ipwidth bits of network.
CREATE TABLE IF NOT EXISTS `quzuseraccess` (
  `userid` INTEGER NOT NULL,
  `connector` VARCHAR(255) NOT NULL,
  `ipaddress` INTEGER UNSIGNED,
  `ipwidth` INTEGER,
  `ipstr` VARCHAR(80),
  INDEX `idx_quzuseraccess_userid` (`userid`)
);

-- Running credit totals per node, user and column (USE_QUZUSER_CREDIT):
-- p the additions, n the subtractions.
CREATE TABLE IF NOT EXISTS `quzuser_credits` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `nodeid` INTEGER NOT NULL,
  `username` VARCHAR(64) NOT NULL,
  `colname` VARCHAR(40) NOT NULL,
  `p` DECIMAL(20,4) DEFAULT 0,
  `n` DECIMAL(20,4) DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE INDEX `idx_quzuser_credits_key` (`nodeid`, `username`, `colname`)
);

-- The route log (ROUTELOGDB=1): one row per message, its status and main
-- attributes from the time it was queued to its last delivery report.
CREATE TABLE IF NOT EXISTS `routelog` (
  `msgid` BIGINT NOT NULL,
  `status` INTEGER,
  `sourceaddr` VARCHAR(80),
  `sourceaddrton` INTEGER(1),
  `sourceaddrnpi` INTEGER(1),
  `destaddr` VARCHAR(80),
  `destaddrton` INTEGER(1),
  `destaddrnpi` INTEGER(1),
  `dlrvalue` INTEGER(1),
  `username` VARCHAR(64),
  `msgtype` INTEGER,
  `npdus` INTEGER DEFAULT 1,
  `charcode` INTEGER,
  `inconnector` VARCHAR(80),
  `outconnector` VARCHAR(80),
  `smscid` VARCHAR(80),
  `starttime` DATETIME,
  `startsecs` BIGINT,
  `startmsecs` INTEGER,
  `endtime` DATETIME,
  `endsecs` BIGINT,
  `endmsecs` INTEGER,
  `lastdlrsecs` BIGINT,
  `lastdlrmsecs` INTEGER,
  `bufferedstatus` INTEGER,
  `note` VARCHAR(255),
  `reason` VARCHAR(255),
  `reasontext` VARCHAR(255),
  `origid` BIGINT DEFAULT NULL,
  `charge` NUMERIC(8,4),
  `charge_cost` NUMERIC(8,4),
  `charge_reseller` NUMERIC(8,4),
  `charge_price_id` INTEGER NULL,
  `charge_cost_price_id` INTEGER NULL,
  `charge_reseller_price_id` INTEGER NULL,
  `mcc` SMALLINT,
  `mnc` SMALLINT,
  `dlr_mcc` SMALLINT,
  `dlr_mnc` SMALLINT,
  PRIMARY KEY (`msgid`),
  INDEX `idx_routelog_starttime` (`starttime`),
  INDEX `idx_routelog_username` (`username`),
  INDEX `idx_routelog_origid` (`origid`)
);

-- Options of a route-logged message that have no routelog column
-- (ENABLE_MESSAGEOPTION), one row per message and option key.
CREATE TABLE IF NOT EXISTS `messageoption` (
  `id` BIGINT NOT NULL,
  `optionkey` INTEGER NOT NULL,
  `data` TEXT,
  INDEX `idx_messageoption_id` (`id`),
  INDEX `idx_messageoption_key` (`optionkey`)
);

-- The text of a route-logged message, in hexadecimal
-- (ENABLE_MESSAGEBODY).
CREATE TABLE IF NOT EXISTS `messagebody` (
  `id` BIGINT NOT NULL,
  `data` MEDIUMTEXT,
  PRIMARY KEY (`id`)
);

-- Connector events (LOGDB_EVENTS): one row per event, the event's number
-- in smscop and the message's attributes in the other columns.
CREATE TABLE IF NOT EXISTS `connectorlog` (
  `logid` BIGINT NOT NULL AUTO_INCREMENT,
  `id` BIGINT NOT NULL DEFAULT 0,
  `connector` VARCHAR(80),
  `instance` INTEGER,
  `smscop` INTEGER,
  `retcode` INTEGER,
  `scts` DATETIME,
  `remoteip` VARCHAR(80),
  `reason` VARCHAR(255) NOT NULL DEFAULT '',
  `username` VARCHAR(64),
  `sourceaddr` VARCHAR(64),
  `sourceaddrton` INTEGER(1),
  `sourceaddrnpi` INTEGER(1),
  `destaddr` VARCHAR(64),
  `destaddrton` INTEGER(1),
  `destaddrnpi` INTEGER(1),
  `msgtype` INTEGER,
  `messagelen` INTEGER DEFAULT 0,
  `messageidin` VARCHAR(80),
  `smscid` CHAR(80),
  `origid` BIGINT,
  `pduseq` INTEGER,
  `pduseqmax` INTEGER,
  `qpriority` INTEGER,
  `senderts` INTEGER,
  `deltime` INTEGER,
  `startsecs` INTEGER,
  `startmsecs` INTEGER,
  `endsecs` INTEGER,
  `endmsecs` INTEGER,
  `aclentrywhoid` INTEGER,
  `aclentrywhereid` INTEGER,
  `serviceid` INTEGER,
  `vlr` VARCHAR(32),
  `imsi` VARCHAR(64),
  PRIMARY KEY (`logid`),
  INDEX `idx_connectorlog_sourceaddr` (`sourceaddr`),
  INDEX `idx_connectorlog_destaddr` (`destaddr`),
  INDEX `idx_connectorlog_smscop` (`smscop`)
);

-- Protocol operations (PDULOGDB, LOGPDUDB): one row per PDU read ('R') or
-- written ('W').
CREATE TABLE IF NOT EXISTS `pdulog` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `created` DATETIME,
  `msecs` INTEGER,
  `rw` CHAR(1),
  `connector` VARCHAR(80),
  `instance` INTEGER,
  `operation` VARCHAR(255),
  `trn` INTEGER,
  `status` INTEGER,
  `pdu` TEXT,
  PRIMARY KEY (`id`),
  INDEX `idx_pdulog_created` (`created`)
);

-- Monthly totals for reports of your own; quzd only checks that the table
-- is there.
CREATE TABLE IF NOT EXISTS `monthlysummary` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `month` CHAR(7),
  `username` VARCHAR(64),
  `messages` INTEGER DEFAULT 0,
  `charge` NUMERIC(13,4),
  `charge_cost` NUMERIC(13,4),
  PRIMARY KEY (`id`)
);

-- Phone books of the own protocol: books (pbtype 1 public, else private
-- to username) and their entries.
CREATE TABLE IF NOT EXISTS `pb` (
  `pbid` INTEGER NOT NULL AUTO_INCREMENT,
  `pbtype` INTEGER,
  `pbname` VARCHAR(255),
  `username` VARCHAR(64),
  PRIMARY KEY (`pbid`),
  INDEX `idx_pb_username` (`username`)
);

CREATE TABLE IF NOT EXISTS `pbentry` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `pbid` INTEGER NOT NULL,
  `company` VARCHAR(255),
  `name` VARCHAR(255),
  `destaddr` CHAR(64),
  PRIMARY KEY (`id`),
  INDEX `idx_pbentry_pbid` (`pbid`)
);

-- Destinations paused after repeated permanent failures
-- (FAIL_DESTADDR_MAX).
CREATE TABLE IF NOT EXISTS `failed_addresses` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `destaddr` VARCHAR(255) NOT NULL,
  `failure_count` TINYINT UNSIGNED DEFAULT 1,
  `next_delay` INTEGER UNSIGNED DEFAULT 900,
  `retry_after` DATETIME NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `unique_failed_addresses_destaddr` (`destaddr`)
);

-- Configuration held in the database (DBCONFIG=1; `quzd --initdbconfig`
-- fills the connector, plugin and address-pool tables from server.cfg).
-- A row with disabled 1 is left out. quzd writes the tables out again
-- whenever the newest `updated` time has changed, which every insert and
-- update sets by itself.
CREATE TABLE IF NOT EXISTS `cfg_general` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `keyname` VARCHAR(64),
  `value` TEXT,
  `keyorder` INTEGER DEFAULT 0,
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
);

CREATE TABLE IF NOT EXISTS `cfg_connectors` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64),
  `connector_order` INTEGER DEFAULT 0,
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `disabled` TINYINT DEFAULT 0 NOT NULL,
  `note` TEXT,
  PRIMARY KEY (`id`),
  UNIQUE INDEX `idx_cfg_connectors_name` (`name`)
);

CREATE TABLE IF NOT EXISTS `cfg_connectoroptions` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `connectorid` INTEGER NOT NULL,
  `keyorder` INTEGER DEFAULT 0,
  `keyname` VARCHAR(64),
  `value` TEXT,
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `disabled` TINYINT DEFAULT 0 NOT NULL,
  `note` TEXT,
  PRIMARY KEY (`id`),
  INDEX `idx_cfg_connectoroptions_connectorid` (`connectorid`)
);

CREATE TABLE IF NOT EXISTS `cfg_plugins` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64),
  `instances` INTEGER DEFAULT 1,
  `offset` INTEGER DEFAULT 0,
  `library` VARCHAR(255),
  `config` TEXT,
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `disabled` TINYINT DEFAULT 0 NOT NULL,
  `dbprofile` VARCHAR(64),
  `note` TEXT,
  PRIMARY KEY (`id`),
  UNIQUE INDEX `idx_cfg_plugins_name` (`name`)
);

CREATE TABLE IF NOT EXISTS `cfg_satpools` (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64),
  `threaded` INTEGER DEFAULT 0,
  `quoted_reply` INTEGER DEFAULT 0,
  `ignore_destaddr` INTEGER DEFAULT 0,
  `random` INTEGER DEFAULT 0,
  `expire` INTEGER DEFAULT 0,
  `addressrange` VARCHAR(255),
  `softfail` TINYINT DEFAULT 0,
  `updated` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  `disabled` TINYINT DEFAULT 0 NOT NULL,
  `note` TEXT,
  PRIMARY KEY (`id`),
  UNIQUE INDEX `idx_cfg_satpools_name` (`name`)
);
