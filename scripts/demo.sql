/*
  Demo database for Tabwell: a florist's product catalogue.

  Run after CREATE DATABASE (scripts/create-demo.sh writes that line), with
  the connection character set UTF8 so the Chinese literals arrive intact:
    isql-fb -q -ch UTF8 -i script.sql

  PRODUCT      about 3,000 products with a column of each type the grid
               shows; 60% of PD_ITEMID values start with '01', so the
               window's default statement lists rows. Some values are null,
               some empty, some text is Chinese.
  PRODUCT_COPY an older copy of part of PRODUCT (fewer columns, out-of-date
               prices) to practise synchronisation on: keyed by PROD_ID, a
               snapshot of PRODUCT's rows with PRODUCT_COPY's columns updates
               its 300 rows and inserts the rest.
  STORE_STOCK  stock per store and product, keyed by two columns.
  V_PRODUCT_DISCOUNT  a view of the products on monthly discount.
*/

SET BAIL ON;
SET AUTODDL ON;

CREATE TABLE PRODUCT (
    PROD_ID        VARCHAR(20) NOT NULL,
    PD_ITEMID      VARCHAR(20),
    PROD_NAME      VARCHAR(60),
    PROD_SIZE      CHAR(4),
    ADV_MON_DIS_YN CHAR(1),
    ADV_MON_DIS    NUMERIC(9,2),
    PACK_QTY       SMALLINT,
    STOCK_QTY      INTEGER,
    BARCODE        BIGINT,
    WEIGHT_KG      FLOAT,
    UNIT_COST      DOUBLE PRECISION,
    LIST_PRICE     NUMERIC(9,2),
    AVG_COST       NUMERIC(18,4),
    LAUNCH_DATE    DATE,
    CUTOFF_TIME    TIME,
    UPDATED_AT     TIMESTAMP,
    REMARK         BLOB SUB_TYPE TEXT,
    PHOTO          BLOB SUB_TYPE BINARY,
    CONSTRAINT PK_PRODUCT PRIMARY KEY (PROD_ID)
);

CREATE INDEX IX_PRODUCT_ITEMID ON PRODUCT (PD_ITEMID);

CREATE TABLE PRODUCT_COPY (
    PROD_ID        VARCHAR(20) NOT NULL,
    PD_ITEMID      VARCHAR(20),
    PROD_NAME      VARCHAR(60),
    ADV_MON_DIS_YN CHAR(1),
    ADV_MON_DIS    NUMERIC(9,2),
    LIST_PRICE     NUMERIC(9,2),
    UPDATED_AT     TIMESTAMP,
    CONSTRAINT PK_PRODUCT_COPY PRIMARY KEY (PROD_ID)
);

CREATE TABLE STORE_STOCK (
    STORE_ID   VARCHAR(10) NOT NULL,
    PROD_ID    VARCHAR(20) NOT NULL,
    STOCK_QTY  INTEGER,
    COUNTED_AT DATE,
    CONSTRAINT PK_STORE_STOCK PRIMARY KEY (STORE_ID, PROD_ID)
);

CREATE VIEW V_PRODUCT_DISCOUNT (PROD_ID, PD_ITEMID, PROD_NAME, ADV_MON_DIS, LIST_PRICE) AS
    SELECT PROD_ID, PD_ITEMID, PROD_NAME, ADV_MON_DIS, LIST_PRICE
    FROM PRODUCT
    WHERE ADV_MON_DIS_YN = 'Y';

SET TERM ^ ;

/* The bulk of PRODUCT, generated so the script stays small. Every value is a
   function of the row number, so each run gives the same database. */
EXECUTE BLOCK AS
    DECLARE I INTEGER = 1;
    DECLARE FLOWER VARCHAR(10);
    DECLARE FORM VARCHAR(10);
    DECLARE CRLF CHAR(2);
    DECLARE YN CHAR(1);
BEGIN
    CRLF = ASCII_CHAR(13) || ASCII_CHAR(10);
    WHILE (I <= 3000) DO
    BEGIN
        FLOWER = DECODE(MOD(I, 8), 0, '紅玫瑰', 1, '白百合', 2, '粉康乃馨',
                        3, '向日葵', 4, '鬱金香', 5, '蝴蝶蘭', 6, '滿天星', '桔梗');
        FORM = DECODE(MOD(I / 8, 4), 0, '花束', 1, '盆栽', 2, '花籃', '單枝');
        YN = CASE WHEN MOD(I, 17) = 0 THEN NULL
                  WHEN MOD(I, 3) = 0 THEN 'Y' ELSE 'N' END;
        INSERT INTO PRODUCT VALUES (
            'P' || LPAD(:I, 6, '0'),
            DECODE(MOD(:I, 5), 3, '02', 4, '10', '01') || LPAD(:I, 6, '0'),
            /* every ninth name in English, the rest in Chinese */
            CASE WHEN MOD(:I, 9) = 0 THEN 'Mixed bouquet No. ' || :I
                 ELSE :FLOWER || :FORM || ' ' || (MOD(:I, 12) + 1) || '入' END,
            /* CHAR(4): short values come back padded with blanks */
            CASE WHEN MOD(:I, 19) = 0 THEN NULL
                 ELSE DECODE(MOD(:I, 4), 0, 'S', 1, 'M', 2, 'L', 'XL') END,
            :YN,
            CASE WHEN :YN = 'Y' THEN 5 + MOD(:I, 26) + MOD(:I, 2) * 0.5
                 WHEN :YN = 'N' THEN 0 ELSE NULL END,
            MOD(:I, 24) + 1,
            /* some stock counts are negative (back orders) */
            MOD(:I * 37, 500) - 20,
            4710000000000 + :I * 7,
            CASE WHEN MOD(:I, 7) = 0 THEN NULL ELSE MOD(:I, 50) / 10.0 END,
            /* values whose text needs many digits or the exponent form */
            CASE :I WHEN 1 THEN 1E20 WHEN 2 THEN 1E-7 WHEN 3 THEN 0.1
                    ELSE :I / 3.0E0 END,
            50 + MOD(:I * 13, 2000) + MOD(:I, 4) * 0.25,
            CASE WHEN MOD(:I, 23) = 0 THEN NULL ELSE :I * 1234.5678 / 7 END,
            CASE WHEN MOD(:I, 13) = 0 THEN NULL
                 ELSE DATE '2020-01-01' + MOD(:I * 11, 1800) END,
            CASE WHEN MOD(:I, 29) = 0 THEN NULL
                 ELSE TIME '08:00:00' + MOD(:I * 97, 36000) END,
            /* every fourth time stamp falls at midnight */
            DATEADD(SECOND, CASE WHEN MOD(:I, 4) = 0 THEN 0 ELSE MOD(:I * 613, 86400) END,
                    TIMESTAMP '2024-01-01 00:00:00' + MOD(:I, 700)),
            CASE WHEN MOD(:I, 11) = 0 THEN NULL
                 ELSE '第 ' || :I || ' 號商品：' || :FLOWER || :FORM || :CRLF
                      || '產地：台灣' || :CRLF || 'Keep cool, 4-8 °C.' END,
            /* a few bytes that are not text: a PNG signature, a zero byte */
            CASE WHEN MOD(:I, 3) = 0
                 THEN x'89504E470D0A1A0A00FF' || CAST(:I AS VARCHAR(10) CHARACTER SET OCTETS)
                 ELSE NULL END);
        I = I + 1;
    END
END^

/* One product with a long remark (more than 64 KB), to read whole BLOBs.
   Lines are gathered in a VARCHAR and appended to the BLOB a chunk at a
   time: each BLOB concatenation writes a new temporary BLOB, so appending
   line by line would leave megabytes of garbage in the file. */
EXECUTE BLOCK AS
    DECLARE I INTEGER = 0;
    DECLARE CHUNK VARCHAR(8000);
    DECLARE M BLOB SUB_TYPE TEXT;
BEGIN
    M = '';
    CHUNK = '';
    WHILE (I < 1700) DO
    BEGIN
        CHUNK = CHUNK || LPAD(I, 4, '0') || ' 長說明 long remark line, 行 ' || I || ASCII_CHAR(10);
        I = I + 1;
        IF (MOD(I, 100) = 0) THEN
        BEGIN
            M = M || CHUNK;
            CHUNK = '';
        END
    END
    UPDATE PRODUCT SET REMARK = :M WHERE PROD_ID = 'P000010';
END^

SET TERM ; ^

/* Rows for the edge cases: all nulls, empty texts, characters that need
   quoting in CSV, zeros and negatives. */
INSERT INTO PRODUCT (PROD_ID, PD_ITEMID) VALUES ('P-NULLS', '01NULLS');
INSERT INTO PRODUCT (PROD_ID, PD_ITEMID, PROD_NAME, PROD_SIZE, ADV_MON_DIS_YN,
                     ADV_MON_DIS, REMARK)
    VALUES ('P-EMPTY', '01EMPTY', '', '', '', 0, '');
INSERT INTO PRODUCT (PROD_ID, PD_ITEMID, PROD_NAME, ADV_MON_DIS_YN, ADV_MON_DIS,
                     PACK_QTY, STOCK_QTY, BARCODE, WEIGHT_KG, UNIT_COST,
                     LIST_PRICE, AVG_COST, LAUNCH_DATE, CUTOFF_TIME, UPDATED_AT, REMARK)
    VALUES ('P-QUOTE', '01QUOTE', 'Rose "Red", 12 stems; 玫瑰', 'Y', -2.5,
            -32768, -2147483648, -9223372036854775808, -0.5, -1.5E-10,
            -9999999.99, 12345678901234.5678, DATE '1999-12-31', TIME '23:59:59',
            TIMESTAMP '2000-02-29 12:00:00', 'line one' || ASCII_CHAR(10) || 'line "two", 二');

COMMIT;

/* The copy holds every third of the first 900 products, as they were before
   their last price change. */
INSERT INTO PRODUCT_COPY (PROD_ID, PD_ITEMID, PROD_NAME, ADV_MON_DIS_YN, ADV_MON_DIS,
                          LIST_PRICE, UPDATED_AT)
    SELECT PROD_ID, PD_ITEMID, PROD_NAME, 'N', 0, LIST_PRICE - 10, UPDATED_AT - 30
    FROM PRODUCT
    WHERE PROD_ID BETWEEN 'P000001' AND 'P000900'
      AND MOD(CAST(SUBSTRING(PROD_ID FROM 2) AS INTEGER), 3) = 0;

/* Five stores, the first hundred products each. */
INSERT INTO STORE_STOCK (STORE_ID, PROD_ID, STOCK_QTY, COUNTED_AT)
    SELECT S.STORE_ID, P.PROD_ID,
           CASE WHEN MOD(CAST(SUBSTRING(P.PROD_ID FROM 2) AS INTEGER), 10) = 0 THEN NULL
                ELSE MOD(CAST(SUBSTRING(P.PROD_ID FROM 2) AS INTEGER) * S.FACTOR, 90) END,
           DATE '2024-06-30'
    FROM PRODUCT P
    CROSS JOIN (SELECT 'S01' AS STORE_ID, 3 AS FACTOR FROM RDB$DATABASE
                UNION ALL SELECT 'S02', 5 FROM RDB$DATABASE
                UNION ALL SELECT 'S03', 7 FROM RDB$DATABASE
                UNION ALL SELECT 'S04', 11 FROM RDB$DATABASE
                UNION ALL SELECT '台北01', 13 FROM RDB$DATABASE) S
    WHERE P.PROD_ID BETWEEN 'P000001' AND 'P000100';

COMMIT;
