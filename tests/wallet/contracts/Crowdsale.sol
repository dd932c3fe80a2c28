// SPDX-License-Identifier: MIT
pragma solidity 0.8.24;

interface IMintableToken {
    function mint(address to, uint256 amount) external;
}

/// Sells a token at a fixed rate (token units per wei), minting to the beneficiary and passing the
/// ether on to the wallet. Its owner can pause it, and then every purchase reverts.
contract Crowdsale {
    uint256 public rate;
    address payable public wallet;
    address public token;
    uint256 public weiRaised;
    address public owner;
    bool public paused;

    event TokensPurchased(address indexed purchaser, address indexed beneficiary, uint256 value, uint256 amount);

    constructor(uint256 rate_, address payable wallet_, address token_) {
        require(rate_ > 0, "rate is zero");
        rate = rate_;
        wallet = wallet_;
        token = token_;
        owner = msg.sender;
    }

    function setPaused(bool paused_) external {
        require(msg.sender == owner, "not the owner");
        paused = paused_;
    }

    function buyTokens(address beneficiary) public payable {
        require(!paused, "sale paused");
        require(beneficiary != address(0), "no beneficiary");
        require(msg.value > 0, "no ether sent");
        uint256 amount = msg.value * rate;
        weiRaised += msg.value;
        IMintableToken(token).mint(beneficiary, amount);
        emit TokensPurchased(msg.sender, beneficiary, msg.value, amount);
        (bool sent, ) = wallet.call{value: msg.value}("");
        require(sent, "wallet refused the ether");
    }

    fallback() external payable {
        buyTokens(msg.sender);
    }
}
